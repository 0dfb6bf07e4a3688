// Keeping the machine awake while the client runs. On macOS the client
// holds a "no idle sleep" power assertion for its whole run; on Linux the
// counterpart is an inhibitor lock of the session manager (login1 on the
// system bus): a file descriptor that blocks idle and sleep while it is
// open. The answer to the request is not waited for; connecting to the
// system bus is (a missing bus fails at once).
#ifndef VELBROOK_PLATFORM_SLEEP_INHIBITOR_H
#define VELBROOK_PLATFORM_SLEEP_INHIBITOR_H

#include <QObject>
#include <QString>

class QDBusConnection;
class QDBusPendingCallWatcher;

class SleepInhibitor : public QObject {
    Q_OBJECT

public:
    // Results of Take.
    enum Result { Held = 0, NoBus = 1, Refused = 2, NoDescriptor = 3 };

    explicit SleepInhibitor(QObject* parent = nullptr);
    // Closes the lock.
    ~SleepInhibitor() override;

    // Asks login1 on bus for an "idle:sleep" lock in mode "block" under
    // who and why. taken(result) follows, and the line "Power Management
    // set: " with the result (and the reason of a failure) on the debug
    // stream. A failure changes nothing else. A second Take while one is
    // pending or held does nothing.
    void Take(const QDBusConnection& bus, const QString& who, const QString& why);

    // Closes the lock (or forgets a pending request); the machine may
    // sleep again.
    void Release();

    bool IsHeld() const { return m_fd >= 0; }

signals:
    void taken(int result);

private:
    void Finish(int result, const QString& reason);
    void OnReply(QDBusPendingCallWatcher* watcher);

    QDBusPendingCallWatcher* m_pending = nullptr;
    int m_fd = -1;
};

#endif
