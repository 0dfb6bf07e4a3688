/*
 * Checks how aggregate_task_figures folds the transfer records of a task's files into one set of
 * figures. Each test builds records with Rec, sets further time fields by hand where it needs
 * them, and compares the result. The tests share no state, so their order is free. Besides plain
 * sums they pin the corrections for negative, oversized and absent values.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "TaskFigures.h"

namespace {

FileTransferDetail Rec(int state, int64_t finishSize = 0, int64_t bitrate = 0, int64_t duration = 0)
{
    FileTransferDetail d;
    // Zeroes the fields the tests leave unset; valid only while FileTransferDetail stays trivially
    // copyable.
    std::memset(&d, 0, sizeof d);
    d.state = state;
    d.finishSize = finishSize;
    d.bitrate = bitrate;
    d.durationTime = duration;
    return d;
}

} // namespace

TEST(TaskFigures, EmptyTaskIsComplete)
{
    const TaskFigures f = aggregate_task_figures({}, 0, 0, 0);
    EXPECT_EQ(f.percent, 100.0f);
    EXPECT_EQ(f.bitrate, 0);
    EXPECT_EQ(f.remainTime, 0);
    EXPECT_EQ(f.finishTime, 0);
}

TEST(TaskFigures, AllFinishedIsExactlyHundredWithLatestFinish)
{
    // Only 20 of 1000 bytes are reported, so the 100 percent must come from the finished states,
    // not the sizes.
    FileTransferDetail a = Rec(2, 10), b = Rec(2, 10);
    a.finishTime = 100;
    b.finishTime = 300;
    const TaskFigures f = aggregate_task_figures({a, b}, 2, 1000, 1000);
    EXPECT_EQ(f.percent, 100.0f);
    EXPECT_EQ(f.finishTime, 300);
}

TEST(TaskFigures, OneRunningFileGivesItsBitrateAndNoFinish)
{
    FileTransferDetail a = Rec(2, 500), b = Rec(1, 250, 8000);
    a.finishTime = 100;
    const TaskFigures f = aggregate_task_figures({a, b}, 2, 1000, 1000);
    EXPECT_EQ(f.finishTime, 0);
    EXPECT_EQ(f.bitrate, 8000);
    EXPECT_EQ(f.remainTime, (1000 - 750) * 8 / 8000);
    EXPECT_FLOAT_EQ(f.percent, 75.0f);
}

TEST(TaskFigures, SpeedFromBytesAndDuration)
{
    const TaskFigures f = aggregate_task_figures({Rec(1, 1000000, 0, 8)}, 1, 2000000, 2000000);
    // 1000000 bytes * 8 bits / 8 seconds; the other 8000000 bits then take 8 seconds.
    EXPECT_EQ(f.bitrate, 1000000);
    EXPECT_EQ(f.remainTime, 8);
}

TEST(TaskFigures, NoSpeedKeepsSummedRemainTime)
{
    FileTransferDetail a = Rec(0), b = Rec(0);
    a.remainTime = 5;
    b.remainTime = 7;
    const TaskFigures f = aggregate_task_figures({a, b}, 2, 100, 100);
    EXPECT_EQ(f.bitrate, 0);
    EXPECT_EQ(f.remainTime, 12);
}

TEST(TaskFigures, FinishSizeAboveTaskSizeIsZeroedAndRemainDoesNotWrap)
{
    // More bytes reported than the task holds: remaining time must not wrap
    // around to a huge unsigned difference.
    const TaskFigures f = aggregate_task_figures({Rec(1, 1500, 800)}, 1, 1000, 1000);
    EXPECT_EQ(f.finishSize, 0);
    // From the zeroed size this would be 1000 * 8 / 800 = 10, so 0 shows that the reported 1500
    // counts here.
    EXPECT_EQ(f.remainTime, 0);
    EXPECT_EQ(f.percent, 0.0f); // 150 % is corrected to 0
}

TEST(TaskFigures, RemainTimeStaysInRangeForHugeTasks)
{
    const uint64_t huge = std::numeric_limits<uint64_t>::max() - 10;
    const TaskFigures f = aggregate_task_figures({Rec(1, 0, 1)}, 1, huge, huge);
    EXPECT_GE(f.remainTime, 0);
    EXPECT_EQ(f.remainTime, std::numeric_limits<int64_t>::max());
}

TEST(TaskFigures, NegativeLibraryValuesGiveNoWrappedSpeed)
{
    const TaskFigures f = aggregate_task_figures({Rec(1, -50, 0, 4)}, 1, 1000, 1000);
    EXPECT_EQ(f.bitrate, 0);
    EXPECT_EQ(f.percent, 0.0f);
}

TEST(TaskFigures, NegativeFirstStartWinsAndIsReportedAsZero)
{
    FileTransferDetail a = Rec(0), b = Rec(0);
    a.startTime = -5;
    b.startTime = 100;
    // -5 is below 100, so it wins and is then raised to 0; skipping negative starts would give
    // 100.
    EXPECT_EQ(aggregate_task_figures({a, b}, 2, 10, 10).startTime, 0);
    a.startTime = 200;
    EXPECT_EQ(aggregate_task_figures({a, b}, 2, 10, 10).startTime, 100);
}

TEST(TaskFigures, FailedRefreshOfDirtyFilesReportsZeros)
{
    // No records with a count of 0 means complete, but with a count of 3 it means missing data.
    const TaskFigures f = aggregate_task_figures({}, 3, 300, 300);
    EXPECT_EQ(f.percent, 0.0f);
    EXPECT_EQ(f.finishSize, 0);
    EXPECT_EQ(f.bitrate, 0);
}
