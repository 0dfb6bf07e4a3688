/*
 * Checks the per-gate log from three sides: the exact bytes of a line, the choice of one file per
 * local day, and logging while the gate's folders vanish or many threads write at once.
 * GateLogLine is compared with literal bytes first, and the one-file-per-day test then builds its
 * expected file contents with it. The tests that write files each use a temporary folder of their
 * own, so a log closed or removed in one does not reach another. A log is closed before its
 * settings folder is removed, and opened again before the same path is logged to as a new gate.
 */
#include "GateLog.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "GateFiles.h"
#include "GateTestSupport.h"

namespace {

TEST(GateLog, LineFormat)
{
    // Single-digit parts and 42 milliseconds show the padding: 3 becomes 03 and 42 becomes .042.
    const QDateTime when(QDate(2021, 3, 4), QTime(17, 5, 9, 42));
    EXPECT_EQ(GateLogLine(GateLogLevel::Info, when, "packaged 3 files"),
              QByteArray("[INFO] [2021-03-04 17:05:09.042] [HalvoPortal] packaged 3 files\n"));
    // The last literal is split before the e because a hex escape takes every hex digit that
    // follows it, so \x9fe would be read as one value.
    EXPECT_EQ(GateLogLine(GateLogLevel::Error, when, QString::fromUtf8("Größe")),
              QByteArray("[ERROR] [2021-03-04 17:05:09.042] [HalvoPortal] Gr\xc3\xb6\xc3\x9f" "e\n"));
}

TEST(GateLog, OneFilePerLocalDay)
{
    QTemporaryDir tmp;
    const QString gate = tmp.path() + "/gate";
    MakeDir(gate);
    // These two times are one millisecond apart but on different days, so the lines must land in
    // two files, picked by the time passed in and not by the clock.
    const QDateTime before(QDate(2024, 2, 28), QTime(23, 59, 59, 999));
    const QDateTime after(QDate(2024, 2, 29), QTime(0, 0, 0, 0));
    ASSERT_TRUE(AppendGateLog(gate, GateLogLevel::Info, before, "late"));
    ASSERT_TRUE(AppendGateLog(gate, GateLogLevel::Error, after, "early"));
    ASSERT_TRUE(AppendGateLog(gate, GateLogLevel::Info, after, "again"));
    EXPECT_EQ(ReadFile(gate + "/.tg/tglog/2024-02-28.log"), GateLogLine(GateLogLevel::Info, before, "late"));
    EXPECT_EQ(ReadFile(gate + "/.tg/tglog/2024-02-29.log"),
              GateLogLine(GateLogLevel::Error, after, "early") + GateLogLine(GateLogLevel::Info, after, "again"));
}

TEST(GateLog, TodaysFileThroughLogInfoAndLogError)
{
    QTemporaryDir tmp;
    const QString gate = tmp.path() + "/gate";
    MakeDir(gate);
    LogInfo(gate, "one");
    // The trailing slash must lead to the same file as the plain path: both lines are looked for
    // in one read.
    LogError(gate + "/", "two");
    const QByteArray text = ReadFile(GateLogFilePath(gate, QDate::currentDate()));
    EXPECT_TRUE(text.startsWith("[INFO] [")) << text.constData();
    EXPECT_TRUE(text.contains("] [HalvoPortal] one\n[ERROR] [")) << text.constData();
    EXPECT_TRUE(text.endsWith("] [HalvoPortal] two\n")) << text.constData();
}

TEST(GateLog, NeverBringsBackAGateFolderThatIsGone)
{
    QTemporaryDir tmp;
    const QString gate = tmp.path() + "/gate";
    MakeDir(gate);
    LogInfo(gate, "while it exists");
    ASSERT_TRUE(QDir(gate).removeRecursively());
    LogInfo(gate, "late line");
    LogError(gate, "late error");
    EXPECT_FALSE(QFileInfo::exists(gate));
    // An empty gate path is answered with false.
    EXPECT_FALSE(AppendGateLog(QString(), GateLogLevel::Info, QDateTime::currentDateTime(), "no gate"));
}

// Threads that keep logging while the gate is deleted: once the log is
// closed and .tg removed, no late line makes it again; a gate made again
// at the path logs again.
TEST(GateLog, ClosedLogOfADeletedGateStaysGone)
{
    QTemporaryDir tmp;
    const QString gate = tmp.path() + "/gate";
    const QString other = tmp.path() + "/other";
    MakeDir(gate);
    MakeDir(other);
    constexpr int kThreads = 4;
    std::atomic<bool> closed{false}, stop{false};
    std::atomic<int> linesAfterClose[kThreads] = {};
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) {
        pool.emplace_back([&, t] {
            while (!stop) {
                // Read before the lines are written, so a counted round lies wholly after the
                // close. Read afterwards, it could count a line written before it.
                const bool after = closed;
                LogInfo(gate, "busy");
                LogInfoLines(gate, {"one", "two"});
                if (after)
                    ++linesAfterClose[t];
            }
        });
    }
    // Waits for the file so that the close falls among threads that are really logging.
    ASSERT_TRUE(WaitUntil([&] { return QFileInfo::exists(GateLogFilePath(gate, QDate::currentDate())); }));
    CloseGateLog(gate + "/");
    ASSERT_TRUE(QDir(GateConfigDir(gate)).removeRecursively());
    closed = true;
    EXPECT_TRUE(WaitUntil([&] {
        // Each thread must finish 20 rounds of three lines after the close, so at least 4 * 20 * 3
        // = 240 late lines have had their chance to make the folder again.
        for (const auto& n : linesAfterClose) {
            if (n < 20)
                return false;
        }
        return true;
    }, 10000));
    stop = true;
    // Joined before the check, so no line can still be under way when the folder is looked for.
    for (auto& th : pool)
        th.join();
    EXPECT_FALSE(QFileInfo::exists(GateConfigDir(gate)));
    LogError(other, "others still log");
    EXPECT_TRUE(ReadFile(GateLogFilePath(other, QDate::currentDate())).contains("others still log"));

    // The close holds for the path until this call, even though a gate folder is there all the
    // time.
    OpenGateLog(gate);
    LogInfo(gate, "a gate again");
    EXPECT_TRUE(ReadFile(GateLogFilePath(gate, QDate::currentDate())).contains("a gate again"));
}

TEST(GateLog, LinesOfManyThreadsStayWhole)
{
    QTemporaryDir tmp;
    const QString gate = tmp.path() + "/gate";
    MakeDir(gate);
    // One fixed time sends every line to the same file, whatever day the test runs on.
    const QDateTime when(QDate(2024, 5, 1), QTime(12, 0));
    const int threads = 4, lines = 200;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < lines; ++i)
                AppendGateLog(gate, GateLogLevel::Info, when, QString("thread %1 line %2 ").arg(t).arg(i).repeated(8));
        });
    }
    for (auto& th : pool)
        th.join();
    const QList<QByteArray> got = ReadFile(GateLogFilePath(gate, when.date())).split('\n');
    // With 4 threads of 200 lines this is 801 parts. A lost line or a stray line feed changes the
    // count, and a line cut into by another one fails the check of its start.
    ASSERT_EQ(got.size(), threads * lines + 1);  // the last line feed leaves one empty part
    for (int i = 0; i < threads * lines; ++i)
        EXPECT_TRUE(got[i].startsWith("[INFO] [2024-05-01 12:00:00.000] [HalvoPortal] thread ")) << got[i].constData();
}

} // namespace
