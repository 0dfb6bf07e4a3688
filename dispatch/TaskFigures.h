// Aggregates the per-file transfer details of one task into its live
// figures (times, bytes, speed, time left, percent).
#pragma once

#include <QVector>

#include <cstdint>

#include "DispatchRecords.h"

struct TaskFigures {
    int64_t startTime = 0;
    int64_t finishTime = 0;
    int64_t lastTime = 0;
    int64_t totalPauseTime = 0;
    int64_t durationTime = 0;
    int64_t remainTime = 0;
    int64_t finishSize = 0;
    int64_t bitrate = 0;
    float percent = 0.0f;
};

// records: the details to count (kept ones first, then fresh ones);
// fileCount: files of the task; sizeSum: sum of its files' sizes;
// taskSize: the task's recorded size, used to reject an impossible
// finishSize.
TaskFigures aggregate_task_figures(const QVector<FileTransferDetail>& records, int fileCount,
                                   uint64_t sizeSum, uint64_t taskSize);

// Start-time rule shared with the stored task times: a record's start
// replaces the figure when the figure is 0, or when it is positive and
// earlier.
inline int64_t earlier_start(int64_t figure, int64_t start)
{
    if (figure == 0 || (start > 0 && start < figure))
        return start;
    return figure;
}
