/*
 * Provides the real clock in the form UnixClock expects.
 */
#include "core/base/unix_clock.h"

#include <QDateTime>

qint64 SystemUnixSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}
