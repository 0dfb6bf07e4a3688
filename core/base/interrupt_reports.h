// At most one interruption report per task an hour: remembers when the last
// report was decided for each task id.
#ifndef VELBROOK_CORE_INTERRUPT_REPORTS_H
#define VELBROOK_CORE_INTERRUPT_REPORTS_H

#include "core/base/unix_clock.h"

#include <QMap>
#include <QString>

class InterruptReportLimiter {
public:
    explicit InterruptReportLimiter(UnixClock clock = SystemUnixSeconds);

    // False while less than 3601 s have passed since the last admitted
    // report of this task; otherwise records now for the task and answers
    // true (also when no report can go out after all, so a task without
    // files waits its hour too).
    bool Admit(const QString& taskId);

    int Size() const;
    void SetClock(UnixClock clock);

    static constexpr qint64 kMinGapSeconds = 3601;

private:
    UnixClock m_clock;
    QMap<QString, qint64> m_lastReport;
};

#endif
