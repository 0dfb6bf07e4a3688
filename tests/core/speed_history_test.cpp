/*
 * Checks how speed samples are written to and read from one small JSON file per server domain and
 * task, and which names may form its path. Tests that touch the disk first set up a ScopedAppData
 * and take their expected paths from it. One test writes and reads back, one reads hand-made
 * files, and one tries names that would lead elsewhere. A read gives a result code, a cycle and
 * samples, checked separately because a read can return 0 and still leave the cycle unset.
 */
#include "core/base/speed_history.h"
#include "test_dirs.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

TEST(SpeedHistory, SafePathComponents)
{
    // A dot counts only when dots are the whole name: "a..b" passes, "." and ".." do not. The zero
    // character is joined as a QChar because a plain literal would end at it.
    struct Case {
        QString text;
        bool safe;
    } cases[] = {
        {"1700000000abc", true}, {"127.0.0.1", true}, {"files.example.org", true},
        {"a..b", true},          {"", false},         {".", false},
        {"..", false},           {"/", false},        {"\\", false},
        {"a/b", false},          {"a\\b", false},     {"../x", false},
        {QString("a") + QChar(0) + "b", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsSafePathComponent(c.text), c.safe) << c.text.toStdString();
}

TEST(SpeedHistory, SamplesFromIndex)
{
    const QList<int> s{1, 2, 3, 4, 5};
    EXPECT_EQ(SamplesFrom(s, 3), (QList<int>{4, 5}));
    EXPECT_EQ(SamplesFrom(s, 0), s);
    // A negative index counts as 0, and one at or past the size gives an empty list.
    EXPECT_EQ(SamplesFrom(s, -2), s);
    EXPECT_TRUE(SamplesFrom(s, 5).isEmpty());
    EXPECT_TRUE(SamplesFrom(s, 99).isEmpty());
}

TEST(SpeedHistory, FileIsCompactJsonAndReadsBack)
{
    ScopedAppData data;
    ASSERT_TRUE(WriteSpeedHistory("srv.example", "task1", {10, -3, 2147483647}));
    const QString path = data.appDataPath() + "/bitrate/srv.example/task1";
    EXPECT_EQ(SpeedHistoryPath("srv.example", "task1"), path);
    // Compared byte for byte, so added spaces or another key order would fail.
    EXPECT_EQ(ReadAll(path), QByteArray("{\"bitrate\":[10,-3,2147483647],\"cycle\":2000}"));

    int cycle = 0;
    QList<int> samples{99};  // appended to
    EXPECT_EQ(ReadSpeedHistory("srv.example", "task1", 1, cycle, samples), 0);
    EXPECT_EQ(cycle, 2000);
    // Index 1 skips the 10; the rest goes behind the 99 already there.
    EXPECT_EQ(samples, (QList<int>{99, -3, 2147483647}));

    // Another server domain has its own folder.
    samples.clear();
    EXPECT_EQ(ReadSpeedHistory("other.example", "task1", 0, cycle, samples), 3);
}

TEST(SpeedHistory, ReadOfOddFiles)
{
    ScopedAppData data;
    const QString dir = data.appDataPath() + "/bitrate/d/";
    // Only text that does not parse gives 3. In "mixed" each element keeps its place: 1.9 and -2.5
    // are cut toward zero, "x" and null become 0, and 1e300, too large for an int, becomes -1.
    struct Case {
        const char* task;
        QByteArray content;
        int result;
        int cycle;          // -1: left unchanged
        QList<int> samples;
    } cases[] = {
        {"bad", "{not json", 3, -1, {}},
        {"array", "[1,2,3]", 0, -1, {}},
        {"nocycle", "{\"bitrate\":[1,2]}", 0, 0, {1, 2}},
        {"strcycle", "{\"cycle\":\"2000\",\"bitrate\":[1]}", 0, 0, {1}},
        {"nobitrate", "{\"cycle\":2000}", 0, 2000, {}},
        {"mixed", "{\"cycle\":2000,\"bitrate\":[1.9,\"x\",null,-2.5,1e300]}", 0, 2000,
         {1, 0, 0, -2, -1}},
    };
    for (const Case& c : cases) {
        WriteAll(dir + c.task, c.content);
        int cycle = -1;
        QList<int> samples;
        EXPECT_EQ(ReadSpeedHistory("d", c.task, 0, cycle, samples), c.result) << c.task;
        EXPECT_EQ(cycle, c.cycle) << c.task;
        EXPECT_EQ(samples, c.samples) << c.task;
    }
}

TEST(SpeedHistory, UnsafeNamesNeverReachTheFileSystem)
{
    ScopedAppData data;
    // A file that a path escape would find.
    WriteAll(data.appDataPath() + "/bitrate/victim", "{\"bitrate\":[1],\"cycle\":2000}");
    for (const QString& bad : {QString(""), QString("/"), QString("\\"), QString(".."), QString(".")}) {
        EXPECT_TRUE(SpeedHistoryPath("d", bad).isEmpty());
        EXPECT_TRUE(SpeedHistoryPath(bad, "t").isEmpty());
        // With "" or "." as the domain, an unchecked path would be the victim file itself.
        EXPECT_FALSE(WriteSpeedHistory(bad, "victim", {5}));
        int cycle = -1;
        QList<int> samples;
        EXPECT_EQ(ReadSpeedHistory("..", "victim", 0, cycle, samples), 3);
        EXPECT_EQ(ReadSpeedHistory(bad, "t", 0, cycle, samples), 3);
        RemoveSpeedHistory("..", "victim");
        RemoveSpeedHistory(bad, "x");
    }
    EXPECT_TRUE(QFile::exists(data.appDataPath() + "/bitrate/victim"));
}

}  // namespace
