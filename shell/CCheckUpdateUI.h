// The update check dialog: asks the release server for its manifest on the
// update worker's thread and shows the answer; OK offers the download of a
// newer version in the user's browser. Built once and kept.
//
// Threads: the network manager and the replies live on the worker thread
// and are touched only there; labels, flags and the display belong to the
// GUI thread, which receives the status and body through a queued call.
#ifndef VELBROOK_SHELL_CCHECKUPDATEUI_H
#define VELBROOK_SHELL_CCHECKUPDATEUI_H

#include "shell/CTipUI.h"

#include <QByteArray>
#include <QMetaObject>

#include <atomic>

class QLabel;
class QNetworkAccessManager;
class QNetworkReply;
class QPushButton;
class QThread;

class CCheckUpdateUI : public CTipUI {
    Q_OBJECT

public:
    // quiet: show the dialog only when a newer version exists.
    CCheckUpdateUI(bool quiet, QWidget* parent = nullptr);
    ~CCheckUpdateUI() override;

    // GUI thread, before the first check: the network manager moves to the
    // worker thread that will run the checks.
    void handle_useThread(QThread* worker);
    // Worker thread: drops a pending reply and asks for the manifest.
    void handle_checkupdate();

    // Transfer timeout of the request (30 s); may be set from any thread.
    void handle_setTransferTimeout(int ms) { m_timeoutMs = ms; }
    int transferTimeout() const { return m_timeoutMs; }

    bool hasNewVersion() const { return m_newVersion; }
    QString downloadUrl() const { return m_downloadUrl; }
    QLabel* messageLabel() const { return m_message; }
    QLabel* versionLabel() const { return m_version; }
    QPushButton* okButton() const { return m_ok; }

signals:
    // An answer was read (and shown, if it asked for that).
    void sig_answered();

public slots:
    void Slot_ButtonOK();
    // GUI thread: the finished request's HTTP status (0 for none) and body.
    void replyFinished(int status, QByteArray body);

private:
    void handle_replyDone(QNetworkReply* reply);
    void handle_dropReply();

    bool m_newVersion = false;
    QLabel* m_message = nullptr;
    QLabel* m_version = nullptr;
    QNetworkAccessManager* m_manager = nullptr;
    QNetworkReply* m_reply = nullptr;
    QMetaObject::Connection m_replyDone;
    QString m_downloadUrl;
    bool m_quiet = false;
    QPushButton* m_ok = nullptr;
    std::atomic<int> m_timeoutMs{30000};
};

#endif
