#include "core/base/interrupt_reports.h"

#include <gtest/gtest.h>

namespace {

TEST(InterruptReports, OncePerHourPerTask)
{
    qint64 now = 1000000;
    InterruptReportLimiter limiter([&now] { return now; });
    struct Step {
        qint64 at;  // seconds after the start
        const char* task;
        bool admitted;
    } steps[] = {
        {0, "t1", true},
        {600, "t1", false},    // 10 minutes later
        {630, "t2", true},     // another task: its own hour
        {3600, "t1", false},   // exactly an hour: not yet
        {3601, "t1", true},    // 3601 s: reported again
        {3660, "t1", false},   // counted from the last report
        {4230, "t2", false},
        {4231, "t2", true},
        {7201, "t1", false},
        {7202, "t1", true},
    };
    for (const Step& s : steps) {
        now = 1000000 + s.at;
        EXPECT_EQ(limiter.Admit(s.task), s.admitted) << s.task << " at " << s.at;
    }
    EXPECT_EQ(limiter.Size(), 2);
}

}  // namespace
