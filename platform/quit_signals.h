// The platform's request to quit. On macOS the system asks the application
// to quit with a close event to the application object; here SIGTERM,
// SIGINT and SIGHUP become that event. The signal handler only writes to a
// pipe (all a handler may safely do); a socket notifier on the GUI thread
// reads it and sends the QCloseEvent to the target.
#ifndef VELBROOK_PLATFORM_QUIT_SIGNALS_H
#define VELBROOK_PLATFORM_QUIT_SIGNALS_H

#include <QObject>

#include <csignal>

class QSocketNotifier;

class QuitSignals : public QObject {
    Q_OBJECT

public:
    // One instance at a time; target is normally qApp. The previous
    // handlers come back when it is destroyed.
    explicit QuitSignals(QObject* target, QObject* parent = nullptr);
    ~QuitSignals() override;

    // False when the pipe or the handlers could not be set up.
    bool isActive() const { return m_notifier != nullptr; }

signals:
    // After the close event for the signal was delivered.
    void quitRequested(int signalNumber);

private slots:
    void onReadable();

private:
    QObject* m_target;
    QSocketNotifier* m_notifier = nullptr;
    struct sigaction m_old[3];
    bool m_installed = false;
};

#endif
