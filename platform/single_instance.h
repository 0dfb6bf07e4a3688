// One client per user. Launching the program again while it runs hands the
// new launch's document and an activation to the running instance, which is
// what clicking the program's icon does on macOS; the new process then
// exits. The channel is a local socket in a folder only the user can enter
// (0700, owned by the user), and the running instance also checks that the
// peer runs as the same user.
#ifndef VELBROOK_PLATFORM_SINGLE_INSTANCE_H
#define VELBROOK_PLATFORM_SINGLE_INSTANCE_H

#include <QObject>
#include <QString>

#include <sys/types.h>

class QLocalServer;
class QLocalSocket;

class SingleInstance : public QObject {
    Q_OBJECT

public:
    // folder: where the socket lives (created 0700 when missing); name: the
    // socket's file name.
    explicit SingleInstance(const QString& folder = DefaultFolder(),
                            const QString& name = QStringLiteral("velbrook-client"),
                            QObject* parent = nullptr);
    ~SingleInstance() override;

    // $XDG_RUNTIME_DIR/velbrook, else <temp>/velbrook-<uid>.
    static QString DefaultFolder();

    // Creates the folder when missing; true when it is a real folder (not a
    // link) of this user that nobody else may enter.
    static bool EnsurePrivateFolder(const QString& folder);

    // Hands document (may be empty) to a running instance; true when one
    // took it, so this process should exit. Without a listener the connect
    // fails at once; the time-out is for a running instance that is busy
    // (a loaded machine), which must not make this launch a second client.
    bool ForwardToRunning(const QString& document, int timeoutMs = 30000);

    // Becomes the running instance; a socket left by a crashed one is
    // replaced. False when another instance runs, the folder is unsafe or
    // the socket cannot listen.
    bool Listen();

    QString SocketPath() const { return m_path; }

    // The user a peer must run as; this user unless a test says otherwise.
    void SetExpectedPeerUid(uid_t uid) { m_peerUid = uid; }

signals:
    // After the document (when not empty) and an activation were posted to
    // the application.
    void forwarded(QString document);
    // A peer of another user or a garbled message was dropped.
    void refused();

private slots:
    void onNewConnection();

private:
    void onReadable(QLocalSocket* socket);

    QString m_folder;
    QString m_path;
    uid_t m_peerUid;
    QLocalServer* m_server = nullptr;
    int m_lockFd = -1;
};

// The user the other end of a connected Unix socket runs as; false when the
// system cannot tell.
bool PeerUid(int fd, uid_t* uid);

#endif
