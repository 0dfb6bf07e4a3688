// The sender with the real companion program, started detached the way
// the client starts it.
#include "FileAutoOverlayIcon.h"
#include "GateTestSupport.h"

#include "platform/local_socket_dir.h"
#include "platform/overlay_icons.h"
#include "platform/overlay_port.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Spawn hands this on, so a child also sees the variables this process has set since it started.
extern char** environ;

#ifndef COMPANION_PATH
// An empty path makes SetUp skip the tests, so the file still builds when there is no companion to
// run.
#define COMPANION_PATH ""
#endif

namespace {

QStringList RequestLines(const QString& log)
{
    QFile f(log);
    QStringList out;
    // A log that cannot be opened gives the same empty list as a log without requests.
    if (!f.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("request "))
            out.append(QString::fromUtf8(line));
    }
    return out;
}

bool SocketExists()
{
    // Looks for the socket file only and does not connect, so it can be polled without sending the
    // companion a request.
    return QFileInfo::exists(QString::fromStdString(vbplatform::LocalSocketPath(vbplatform::kOverlayPortName)));
}

// Status of our child within timeoutMs: exit code, 128 + signal, or -1.
int ChildStatus(pid_t pid, int timeoutMs)
{
    int result = -1;
    WaitUntil([&] {
        int status = 0;
        // With WNOHANG waitpid returns 0 while the child runs, so the poll goes on. If it never
        // ends in time, result keeps its -1. A successful call also reaps the child, so each
        // status can be fetched only once.
        if (::waitpid(pid, &status, WNOHANG) != pid)
            return false;
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }, timeoutMs);
    return result;
}

pid_t Spawn(std::vector<std::string> args)
{
    std::vector<char*> argv;
    // The pointers lead into args, which is the function's own copy and outlives the posix_spawn
    // call.
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so the first argument must be a full path. The process
    // stays a child of the test, which ChildStatus needs for waitpid.
    return ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

class OverlayCompanionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string(COMPANION_PATH).empty())
            GTEST_SKIP() << "the companion program is not part of this build";
        FileAutoOverlayIcon::ResetSenderForTests();
        vbplatform::setOverlayProgramDirForTests(QFileInfo(QStringLiteral(COMPANION_PATH)).absolutePath().toStdString());
    }
    void TearDown() override
    {
        vbplatform::setOverlayProgramDirForTests(std::string());
        FileAutoOverlayIcon::ResetSenderForTests();
    }
};

}  // namespace

TEST_F(OverlayCompanionTest, SenderStartsTheCompanionAndQuitsItOnDestruction)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString gate = tmp.path() + QStringLiteral("/gate");
    const QString file = gate + QStringLiteral("/a.txt");
    ASSERT_TRUE(QDir().mkpath(gate));
    QFile(file).open(QIODevice::WriteOnly);
    const QString log = tmp.path() + QStringLiteral("/requests.log");

    std::atomic<int> starts{0};
    std::atomic<qint64> startedPid{-1};
    OverlayCompanionHooks hooks;
    // Counts each start, so the test can tell that one companion served all the requests.
    hooks.start = [&] {
        ++starts;
        qint64 pid = 0;
        if (!QProcess::startDetached(QStringLiteral(COMPANION_PATH), {QStringLiteral("--log"), log}, QString(), &pid))
            return qint64(-1);
        startedPid = pid;
        return pid;
    };
    OverlayTimings t;
    t.retryPauseMs = 10;
    t.companionStartMs = 10000;
    std::mutex m;
    QStringList confirmed;
    {
        // The inner block ends the icon's life before the log is checked, because its destructor
        // sends the last request.
        FileAutoOverlayIcon icon(nullptr, t, hooks);
        // Connected without a context object, the lambda runs in the emitting thread, so the mutex
        // guards confirmed.
        QObject::connect(&icon, &FileAutoOverlayIcon::reqOverlayParentSuccessIcon, [&](const QString& p) {
            std::lock_guard<std::mutex> lock(m);
            confirmed.append(p);
        });
        icon.RegisterPath(gate);
        icon.OverlayFileSuccessIcon(file);
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard<std::mutex> lock(m);
            return !confirmed.isEmpty();
        }, 15000)) << RequestLines(log).join('\n').toStdString();
        EXPECT_TRUE(icon.DirectoryIsSuccess({QFileInfo(file)}));
    }
    EXPECT_EQ(starts.load(), 1);
    EXPECT_GT(startedPid.load(), 0);
    EXPECT_TRUE(WaitUntil([] { return !SocketExists(); }, 10000)) << "the companion quit on 256";
    const QStringList lines = RequestLines(log);
    // Registration, file and quit make three requests with msgID 0, 1 and 2; the fatal check also
    // protects the indexing below.
    ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[0], QStringLiteral(R"(request 1 0 {"msgID":0,"path":"%1","type":1})").arg(gate));
    EXPECT_EQ(lines[1], QStringLiteral(R"(request 2 0 {"msgID":1,"path":"%1","type":80})").arg(file));
    EXPECT_EQ(lines[2], QStringLiteral(R"(request 3 0 {"msgID":2,"path":"  ","type":256})"));
}

TEST_F(OverlayCompanionTest, QuitHookSignalsOnlyTheCompanionThisProcessStarted)
{
    const pid_t companion = Spawn({COMPANION_PATH, "--log", "/dev/null"});
    ASSERT_GT(companion, 0);
    // The socket shows that the companion is up before any call tries to end it.
    ASSERT_TRUE(WaitUntil(SocketExists, 10000));
    const pid_t other = Spawn({"/bin/sleep", "30"});
    ASSERT_GT(other, 0);

    FileAutoOverlayIcon::EndStartedCompanion(companion, 0);  // it answered: it quits by itself
    FileAutoOverlayIcon::EndStartedCompanion(other, -1);     // not the companion program
    FileAutoOverlayIcon::EndStartedCompanion(-1, -1);        // nothing started
    // Here -1 means still running after 100 ms, so none of the three calls ended a process.
    EXPECT_EQ(ChildStatus(companion, 100), -1);
    EXPECT_EQ(ChildStatus(other, 100), -1);

    FileAutoOverlayIcon::EndStartedCompanion(companion, -1);
    // SIGTERM is 15, so the expected status is 143.
    EXPECT_EQ(ChildStatus(companion, 10000), 128 + SIGTERM);
    ::kill(other, SIGKILL);
    // Ending by SIGKILL shows that the sleep process was still alive until now, and the wait reaps
    // it.
    EXPECT_EQ(ChildStatus(other, 10000), 128 + SIGKILL);
}
