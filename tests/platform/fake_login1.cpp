/*
 * Each Inhibit call travels from the bus to a QObject on the serving thread, which has the owner
 * open a pipe, log the call and return the write end for the reply. The test thread reads the log
 * and probes the kept read ends under the same mutex. Start() must come first, as it launches the
 * thread and waits for its verdict.
 */
#include "fake_login1.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>

#include <chrono>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

const char kConnectionName[] = "fake-login1";

class Login1Manager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public:
    explicit Login1Manager(FakeLogin1* owner) : m_owner(owner) {}

public slots:
    Q_SCRIPTABLE QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who,
                                                 const QString& why, const QString& mode)
    {
        const int writeEnd = m_owner->RecordCall({what, who, why, mode});
        // The reply carries its own copy; ours goes at once.
        QDBusUnixFileDescriptor lock(writeEnd);
        if (writeEnd >= 0)
            close(writeEnd);
        return lock;
    }

private:
    FakeLogin1* m_owner;
};

}  // namespace

FakeLogin1::FakeLogin1(const QString& busAddress) : m_address(busAddress) {}

FakeLogin1::~FakeLogin1()
{
    // The thread has to be finished before the read ends are closed, since a late Inhibit would
    // still add to the list.
    quit();
    wait();
    for (int fd : m_readEnds)
        close(fd);
}

bool FakeLogin1::Start()
{
    start();
    std::unique_lock<std::mutex> lock(m_mutex);
    m_ready.wait_for(lock, std::chrono::seconds(30), [this] { return m_started; });
    return m_serving;
}

void FakeLogin1::run()
{
    bool serving = false;
    {
        QDBusConnection bus = QDBusConnection::connectToBus(m_address, QLatin1String(kConnectionName));
        // Made inside run(), so the object belongs to this thread and its slot is called from the
        // event loop below.
        Login1Manager manager(this);
        serving = bus.isConnected() &&
                  bus.registerObject(QStringLiteral("/org/freedesktop/login1"), &manager,
                                     QDBusConnection::ExportScriptableSlots) &&
                  bus.registerService(QStringLiteral("org.freedesktop.login1"));
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Set on failure too, so Start() wakes at once and returns false instead of waiting
            // out its 30 seconds.
            m_started = true;
            m_serving = serving;
        }
        m_ready.notify_all();
        if (serving)
            exec();
        bus.unregisterObject(QStringLiteral("/org/freedesktop/login1"));
    }
    QDBusConnection::disconnectFromBus(QLatin1String(kConnectionName));
}

int FakeLogin1::RecordCall(const Call& call)
{
    int fds[2];
    // A failed pipe records nothing, which keeps the two lists equally long: index i means the
    // same call in both.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.append(call);
    m_readEnds.push_back(fds[0]);
    return fds[1];
}

QList<FakeLogin1::Call> FakeLogin1::Calls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

bool FakeLogin1::Held(int i) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (i < 0 || size_t(i) >= m_readEnds.size())
        return false;
    // Once every copy of the write end is closed, the read end hangs up.
    pollfd p{m_readEnds[size_t(i)], POLLIN, 0};
    return poll(&p, 1, 0) == 0 || !(p.revents & POLLHUP);
}

#include "fake_login1.moc"
