// The update worker: one thread, made by the first update check and kept
// running; a check asked for on the GUI thread runs on it.
#ifndef VELBROOK_SHELL_CTHREAD_H
#define VELBROOK_SHELL_CTHREAD_H

#include <QObject>

#include <atomic>

class CCheckUpdateUI;
class QThread;

class CThread : public QObject {
    Q_OBJECT

public:
    CThread();
    // Only tests end it: the thread is stopped and joined.
    ~CThread() override;

    // GUI thread, before sig_StartCheck: the dialog to serve (not owned).
    void handle_setDialog(CCheckUpdateUI* dialog);
    QThread* workerThread() const { return m_thread; }

signals:
    void sig_StartCheck();

public slots:
    void slot_Checkupdate();

private:
    QThread* m_thread = nullptr;
    std::atomic<CCheckUpdateUI*> m_dialog{nullptr};
};

#endif
