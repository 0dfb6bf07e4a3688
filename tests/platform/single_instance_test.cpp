/*
 * Checks how a second launch hands its document to the running instance over a socket in a private
 * folder. The first instance is served by the event loop of the test's thread, so ForwardToRunning
 * runs on a Forwarding thread while SpinUntil turns that loop, and AppEvents records what reaches
 * the application. Further tests cover a missing instance, a stale and a live socket, refused
 * folders and a peer with another uid.
 */
#include "platform/single_instance.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileOpenEvent>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include "qt_gtest_print.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Records the launch events posted to the application.
class AppEvents : public QObject {
public:
    AppEvents() { qApp->installEventFilter(this); }
    ~AppEvents() override { qApp->removeEventFilter(this); }
    QStringList seen;

protected:
    bool eventFilter(QObject* obj, QEvent* e) override
    {
        if (obj != qApp)
            return false;
        if (e->type() == QEvent::FileOpen)
            seen << QStringLiteral("open ") + static_cast<QFileOpenEvent*>(e)->file();
        else if (e->type() == QEvent::ApplicationActivate)
            seen << QStringLiteral("activate");
        // Only watches: the events go on to the application.
        return false;
    }
};

// Runs the event loop until pred holds or 30 s passed.
template <typename Pred>
bool SpinUntil(Pred pred)
{
    QEventLoop loop;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (pred())
            loop.quit();
    });
    tick.start(5);
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    // A condition that already holds needs no loop. Otherwise it is tried every 5 ms, and the
    // final call decides, so a timeout gives false.
    if (!pred())
        loop.exec();
    return pred();
}

// One ForwardToRunning call on its own thread. The SingleInstance is held by reference and must
// outlive this object.
struct Forwarding {
    std::atomic<bool> done{false};
    std::atomic<bool> taken{false};
    // Declared after the flags, as members are built in this order and the thread may write them
    // at once.
    std::thread thread;
    Forwarding(SingleInstance& second, QString document)
        : thread([this, &second, document] {
              // Stored before done, so whoever sees done as true reads the final answer.
              taken = second.ForwardToRunning(document);
              done = true;
          })
    {
    }
    // Destroying a thread that was not joined would end the program; this also covers a test that
    // leaves early on a failed assertion.
    ~Forwarding() { thread.join(); }
};

class SingleInstanceTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // Declared after dir, whose path it uses. The folder does not exist yet, so the code under
    // test has to create it.
    QString folder = dir.path() + QStringLiteral("/run");
};

} // namespace

TEST_F(SingleInstanceTest, SecondLaunchHandsItsDocumentAndAnActivationToTheFirst)
{
    SingleInstance first(folder);
    ASSERT_TRUE(first.Listen());
    struct stat st {};
    ASSERT_EQ(stat(QFile::encodeName(folder).constData(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: the owner alone may enter.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    AppEvents events;
    QSignalSpy forwarded(&first, &SingleInstance::forwarded);
    SingleInstance second(folder);
    {
        // A space and a letter outside ASCII show that the name crosses the socket unchanged.
        Forwarding f(second, QStringLiteral("/tmp/ä doc.pdf"));
        ASSERT_TRUE(SpinUntil([&] { return f.done.load(); }));
        EXPECT_TRUE(f.taken);
    }
    // The sender can be done before the application has received the events, so they are waited
    // for separately.
    ASSERT_TRUE(SpinUntil([&] { return events.seen.size() >= 2; }));
    EXPECT_EQ(events.seen, (QStringList{"open /tmp/ä doc.pdf", "activate"}));
    ASSERT_EQ(forwarded.count(), 1);
    EXPECT_EQ(forwarded.at(0).at(0).toString(), QStringLiteral("/tmp/ä doc.pdf"));

    // A launch without a document only activates.
    events.seen.clear();
    {
        Forwarding f(second, QString());
        ASSERT_TRUE(SpinUntil([&] { return f.done.load(); }));
        EXPECT_TRUE(f.taken);
    }
    ASSERT_TRUE(SpinUntil([&] { return !events.seen.isEmpty(); }));
    // One more round, so that a surplus event would be in the list before it is compared.
    QCoreApplication::processEvents();
    EXPECT_EQ(events.seen, QStringList{"activate"});
}

TEST_F(SingleInstanceTest, WithoutARunningInstanceNothingIsForwarded)
{
    SingleInstance alone(folder);
    EXPECT_FALSE(alone.ForwardToRunning(QStringLiteral("/tmp/x"), 300));
    // A failed forward leaves the object able to become the running instance itself.
    EXPECT_TRUE(alone.Listen());
}

TEST_F(SingleInstanceTest, SocketLeftByACrashedInstanceIsReplaced)
{
    ASSERT_TRUE(SingleInstance::EnsurePrivateFolder(folder));
    // A bound socket file nobody listens on any more.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // This has to be the file name Listen uses in the folder; with another one the test would pass
    // without meeting a stale socket.
    const QByteArray path = QFile::encodeName(folder + QStringLiteral("/velbrook-client"));
    // The address was zeroed, so the path copied without its terminator still ends in a zero.
    std::memcpy(addr.sun_path, path.constData(), static_cast<size_t>(path.size()));
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Closing a bound socket leaves its file behind, just as a crash does.
    close(fd);

    SingleInstance next(folder);
    EXPECT_TRUE(next.Listen());
}

TEST_F(SingleInstanceTest, RunningInstanceKeepsItsSocket)
{
    SingleInstance first(folder);
    ASSERT_TRUE(first.Listen());
    // The socket answers (its backlog takes the probe), so it is not stale.
    SingleInstance second(folder);
    const bool listened = second.Listen();
    EXPECT_FALSE(listened);
}

TEST_F(SingleInstanceTest, FolderOthersMayEnterOrALinkIsRefused)
{
    ASSERT_TRUE(QDir().mkpath(folder));
    // Set explicitly, because the mode mkpath gives depends on the umask.
    ASSERT_EQ(chmod(QFile::encodeName(folder).constData(), 0755), 0);
    EXPECT_FALSE(SingleInstance::EnsurePrivateFolder(folder));
    SingleInstance open(folder);
    EXPECT_FALSE(open.Listen());

    const QString real = dir.path() + QStringLiteral("/real");
    // The target passes on its own, so the refusal below is due to the link.
    ASSERT_TRUE(SingleInstance::EnsurePrivateFolder(real));
    const QString link = dir.path() + QStringLiteral("/link");
    ASSERT_EQ(symlink(QFile::encodeName(real).constData(), QFile::encodeName(link).constData()), 0);
    EXPECT_FALSE(SingleInstance::EnsurePrivateFolder(link));
}

TEST_F(SingleInstanceTest, PeerOfAnotherUserIsDropped)
{
    SingleInstance first(folder);
    // Expecting a uid one above the real one makes this very process look like another user, so
    // the test needs no second account.
    first.SetExpectedPeerUid(geteuid() + 1);
    ASSERT_TRUE(first.Listen());
    AppEvents events;
    QSignalSpy refused(&first, &SingleInstance::refused);
    SingleInstance second(folder);
    {
        Forwarding f(second, QStringLiteral("/tmp/x"));
        ASSERT_TRUE(SpinUntil([&] { return f.done.load(); }));
        EXPECT_FALSE(f.taken);
    }
    EXPECT_EQ(refused.count(), 1);
    // Delivers what may still be queued, so an empty list means that nothing was posted.
    QCoreApplication::processEvents();
    EXPECT_TRUE(events.seen.isEmpty());
}

TEST(PeerUid, SocketPairPeerIsThisUser)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // A start value PeerUid has to overwrite.
    uid_t uid = 12345;
    EXPECT_TRUE(PeerUid(fds[0], &uid));
    EXPECT_EQ(uid, geteuid());
    close(fds[0]);
    close(fds[1]);
    // A descriptor that is not open gives false.
    EXPECT_FALSE(PeerUid(-1, &uid));
}
