// A replaceable source of the current Unix time, so that time rules (once
// an hour and the like) can be tested without waiting.
#ifndef VELBROOK_CORE_UNIX_CLOCK_H
#define VELBROOK_CORE_UNIX_CLOCK_H

#include <QtGlobal>

#include <functional>

using UnixClock = std::function<qint64()>;

// The system's wall clock in whole seconds.
qint64 SystemUnixSeconds();

#endif
