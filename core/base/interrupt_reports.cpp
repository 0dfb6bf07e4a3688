/*
 * Limits reports by comparing the clock with the time stored per task; entries are overwritten but
 * not removed here.
 */
#include "core/base/interrupt_reports.h"

#include <utility>

InterruptReportLimiter::InterruptReportLimiter(UnixClock clock) : m_clock(std::move(clock)) {}

bool InterruptReportLimiter::Admit(const QString& taskId)
{
    const qint64 now = m_clock();
    auto it = m_lastReport.constFind(taskId);
    // After a report at 1000, 4600 is refused and 4601 admitted; a refusal does not restart the
    // wait.
    if (it != m_lastReport.constEnd() && now - it.value() < kMinGapSeconds)
        return false;
    m_lastReport.insert(taskId, now);
    return true;
}

int InterruptReportLimiter::Size() const
{
    return m_lastReport.size();
}

void InterruptReportLimiter::SetClock(UnixClock clock)
{
    m_clock = std::move(clock);
}
