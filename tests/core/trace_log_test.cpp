/*
 * Checks the trace log through the file it leaves on disk. Each test writes with TraceDebug, reads
 * today's file back under a scoped data folder and compares whole lines with kLine. The log's open
 * file, g_msgFp, is shared by the whole process, so it has to be closed between tests.
 */
#include "core/base/trace_log.h"
#include "test_dirs.h"

#include <QDate>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Closing in SetUp makes the first TraceDebug open a file under this test's data_, not keep one
// from an earlier folder. TearDown runs before data_ is destroyed, so the file is closed before
// its folder is removed.
class TraceLog : public ::testing::Test {
protected:
    void SetUp() override { CloseTraceLog(); }
    void TearDown() override { CloseTraceLog(); }
    ScopedAppData data_;
};

const QRegularExpression kLine(
    QStringLiteral("^\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\] \\[Trace\\] (.*)$"));

TEST_F(TraceLog, LineFormatFileNameAndFlush)
{
    TraceDebug(QStringLiteral("hello ü"));
    const QString path = data_.appDataPath() + "/msg/msg-" +
                         QDate::currentDate().toString("yyyyMMdd") + ".txt";
    EXPECT_EQ(TraceLogPathForToday(), path);
    // Flushed at once: readable while the file is still open.
    const QString text = QString::fromUtf8(ReadAll(path));
    ASSERT_TRUE(text.endsWith('\n')) << text.toStdString();
    const auto m = kLine.match(text.chopped(1));
    ASSERT_TRUE(m.hasMatch()) << text.toStdString();
    EXPECT_EQ(m.captured(1), QStringLiteral("hello ü"));
}

TEST_F(TraceLog, NewlineInsideMessageGetsNoSecondPrefix)
{
    TraceDebug(QStringLiteral("a=1\nb=2"));
    const QStringList lines = QString::fromUtf8(ReadAll(TraceLogPathForToday())).split('\n');
    ASSERT_EQ(lines.size(), 3);  // two lines and the empty rest after the last '\n'
    EXPECT_TRUE(kLine.match(lines[0]).hasMatch());
    EXPECT_TRUE(lines[0].endsWith("[Trace] a=1"));
    EXPECT_EQ(lines[1], QStringLiteral("b=2"));
    EXPECT_EQ(lines[2], QString());
}

TEST_F(TraceLog, AppendsAcrossReopen)
{
    TraceDebug(QStringLiteral("first"));
    CloseTraceLog();
    // A null pointer shows that the next call has to open the file again, which must append and
    // not truncate.
    EXPECT_EQ(g_msgFp, nullptr);
    TraceDebug(QStringLiteral("second"));
    const QStringList lines =
        QString::fromUtf8(ReadAll(TraceLogPathForToday())).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].endsWith("first"));
    EXPECT_TRUE(lines[1].endsWith("second"));
}

TEST_F(TraceLog, ConcurrentLinesStayWhole)
{
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // One letter per thread, so a body that mixes letters shows that two writes ran into
            // each other.
            const QString body = QString(300, QChar('a' + t));
            for (int i = 0; i < kLines; ++i)
                TraceDebug(body);
        });
    }
    for (auto& th : threads)
        th.join();
    const QStringList lines =
        QString::fromUtf8(ReadAll(TraceLogPathForToday())).split('\n', Qt::SkipEmptyParts);
    // 8 threads times 200 lines gives 1600; a lost or split line changes the count.
    ASSERT_EQ(lines.size(), kThreads * kLines);
    for (const QString& line : lines) {
        const auto m = kLine.match(line);
        ASSERT_TRUE(m.hasMatch()) << line.toStdString();
        const QString body = m.captured(1);
        ASSERT_EQ(body.size(), 300);
        EXPECT_EQ(body, QString(300, body[0]));
    }
}

TEST_F(TraceLog, UnwritableFolderIsSilent)
{
    // A file where the folder should be: nothing can be opened.
    WriteAll(data_.appDataPath() + "/msg", "not a folder");
    TraceDebug(QStringLiteral("lost"));
    // Still null after the call: the open failed and the message was dropped without an error.
    EXPECT_EQ(g_msgFp, nullptr);
}

}  // namespace
