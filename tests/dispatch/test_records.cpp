/*
 * Checks the record helpers on hand-built tasks and files, with no scheduler or library running.
 * Task states are derived from lists of file states, and the finish time stamped along the way is
 * checked too. The remaining tests cover the dirty mark, releasing records, and the snapshot that
 * replaces out-of-range transfer figures with zero.
 */
#include <gtest/gtest.h>

#include <QDateTime>

#include "DispatchTestSupport.h"

namespace {

// File IDs count up from "0" in list order. The caller owns the task and must release it with
// destroy_task, which takes the files with it.
DispatchTask* TaskWithStates(std::initializer_list<int> states)
{
    DispatchTask* t = MakeTask(QStringLiteral("t"), 0);
    int i = 0;
    for (int s : states) {
        auto* f = new DispatchFile();
        f->fileID = QString::number(i++);
        f->fileState = s;
        t->files.append(f);
    }
    return t;
}

struct StateCase {
    std::vector<int> files;
    int expected;
    bool finishStamped;
};

} // namespace

TEST(TaskStateRule, FollowsPriorityTable)
{
    // Read together, the rows rank the states 1, 5, 0, 3, 4, 2 from strongest to weakest; {3, 0}
    // gives 0 because waiting outranks interrupted.
    const StateCase cases[] = {
        {{}, 2, true},                  // an empty task counts as finished
        {{2, 2, 2}, 2, true},
        {{2, 0}, 0, false},             // finished beside waiting: waiting
        {{2, 4}, 4, false},
        {{3, 4}, 3, false},             // interrupted beats stopped
        {{0, 5, 1}, 1, false},          // transferring beats starting
        {{0, 5}, 5, false},             // starting beats waiting
        {{3, 0}, 0, false},
        {{2, 6, 2}, 3, false},          // an unknown value among finished
        {{6}, 3, false},
        {{-1, 2}, 3, false},
    };
    for (const StateCase& c : cases) {
        DispatchTask* t = MakeTask(QStringLiteral("t"), 0);
        for (int s : c.files) {
            auto* f = new DispatchFile();
            f->fileState = s;
            t->files.append(f);
        }
        // Taken before the call, since cal_taskstate itself writes the finish time; whole seconds
        // can tie, hence the >= check.
        const int64_t before = QDateTime::currentSecsSinceEpoch();
        EXPECT_EQ(cal_taskstate(t), c.expected) << "case with " << c.files.size() << " files";
        if (c.finishStamped)
            EXPECT_GE(t->task_finishTime, before);
        else
            EXPECT_EQ(t->task_finishTime, 0);
        destroy_task(t);
    }
}

TEST(TaskStateRule, KeepsAnEarlierFinishTime)
{
    DispatchTask* t = TaskWithStates({2, 2});
    // Any nonzero time will do: 42 could not come from the current clock, so a fresh stamp would
    // show.
    t->task_finishTime = 42;
    EXPECT_EQ(cal_taskstate(t), 2);
    EXPECT_EQ(t->task_finishTime, 42);
    destroy_task(t);
}

TEST(FileStateUpdate, MarksDirtyEvenWhenTheStateIsUnchanged)
{
    DispatchFile f;
    f.fileState = 0;
    // Cleared so that the 1 below can only come from update_filestate.
    f.dirty = 0;
    update_filestate(&f, 0);
    EXPECT_EQ(f.dirty, 1);
    update_filestate(&f, 3);
    EXPECT_EQ(cal_filestate(&f), 3);
}

TEST(DestroyRecords, AcceptsNullAndFreesFiles)
{
    destroy_task(nullptr);
    destroy_file(nullptr);
    destroy_task(MakeTask(QStringLiteral("x"), 3)); // ASan checks that the files go too
}

TEST(RealTimeFileSnapshot, ZeroesImpossibleFigures)
{
    DispatchFile f;
    f.fileID = QStringLiteral("a");
    f.fileSize = 100;
    f.fileState = 1;
    f.detail.startTime = -5;
    f.detail.finishTime = -1;
    f.detail.lastTime = 7;
    // One past the file size of 100, so it becomes 0 rather than being capped at 100.
    f.detail.finishSize = 101;
    f.detail.percent = 101.0f;
    f.detail.remainTime = -3; // taken unchanged
    f.detail.bitrate = 9;
    RealTimeFile r = make_realtime_file(&f);
    EXPECT_EQ(r.startTime, 0);
    EXPECT_EQ(r.finishTime, 0);
    EXPECT_EQ(r.lastTime, 7);
    EXPECT_EQ(r.finishSize, 0);
    EXPECT_EQ(r.percent, 0.0f);
    EXPECT_EQ(r.remainTime, -3);
    EXPECT_EQ(r.bitrate, 9);
    EXPECT_EQ(r.fileState, 1);

    // Exactly the size and exactly 100 percent are still valid: both limits are inclusive.
    f.detail.finishSize = 100;
    f.detail.percent = 100.0f;
    r = make_realtime_file(&f);
    EXPECT_EQ(r.finishSize, 100);
    EXPECT_EQ(r.percent, 100.0f);
}
