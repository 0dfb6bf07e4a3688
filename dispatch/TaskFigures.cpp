/*
 * Folds a task's file records into one set of figures in a single pass, then derives speed,
 * percent and time left from the sums. Speed must be settled first, because the time left is
 * computed from it. Range checks come last and replace impossible values with 0.
 */
#include "TaskFigures.h"

#include <limits>

TaskFigures aggregate_task_figures(const QVector<FileTransferDetail>& records, int fileCount,
                                   uint64_t sizeSum, uint64_t taskSize)
{
    TaskFigures r;
    int finished = 0;
    int64_t lastRunningBitrate = 0;
    for (const FileTransferDetail& d : records) {
        r.startTime = earlier_start(r.startTime, d.startTime);
        if (d.finishTime > r.finishTime) r.finishTime = d.finishTime;
        if (d.lastTime > r.lastTime) r.lastTime = d.lastTime;
        r.totalPauseTime += d.totalPauseTime;
        r.durationTime += d.durationTime;
        r.remainTime += d.remainTime;
        r.finishSize += d.finishSize;
        if (d.state == 2) ++finished;
        // The last record in state 1 sets the speed; speeds are not added up.
        if (d.state == 1) lastRunningBitrate = d.bitrate;
    }
    r.bitrate = lastRunningBitrate;
    // The task has no finish time until as many records are in state 2 as it has files.
    if (finished < fileCount)
        r.finishTime = 0;

    // Negative sizes or durations from the library would wrap in unsigned
    // arithmetic; such records give no speed of their own.
    if (r.bitrate == 0 && r.durationTime > 0 && r.finishSize > 0)
        r.bitrate = static_cast<int64_t>(static_cast<uint64_t>(r.finishSize) * 8u /
                                         static_cast<uint64_t>(r.durationTime));

    // Also true for a task of 0 files with no finished record, which thus shows 100.
    if (finished == fileCount) {
        r.percent = 100.0f;
    } else if (sizeSum != 0) {
        const uint64_t done = static_cast<uint64_t>(r.finishSize) * 100u;
        r.percent = static_cast<float>(static_cast<double>(done) / static_cast<double>(sizeSum));
    }

    // With no speed known, the summed remainTime of the records stands.
    if (r.bitrate > 0) {
        const uint64_t done = r.finishSize > 0 ? static_cast<uint64_t>(r.finishSize) : 0;
        if (done >= sizeSum) {
            // Nothing left (or more reported than the task holds): no time left,
            // rather than a wrapped-around difference.
            r.remainTime = 0;
        } else {
            // 128 bits keep the multiplication by 8 from overflowing. With 1000 bytes left at a
            // bitrate of 2000, the result is 8000 / 2000 = 4.
            const unsigned __int128 left = static_cast<unsigned __int128>(sizeSum - done) * 8u;
            const unsigned __int128 secs = left / static_cast<uint64_t>(r.bitrate);
            const auto maxSecs = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
            r.remainTime = static_cast<int64_t>(secs > maxSecs ? maxSecs : secs);
        }
    }

    if (r.startTime < 0) r.startTime = 0;
    if (r.finishTime < 0) r.finishTime = 0;
    if (r.lastTime < 0) r.lastTime = 0;
    if (static_cast<uint64_t>(r.finishSize) > taskSize) r.finishSize = 0;
    // Written as a negated range test so that NaN, which fails both comparisons, also becomes 0.
    if (!(r.percent >= 0.0f && r.percent <= 100.0f)) r.percent = 0.0f;
    return r;
}
