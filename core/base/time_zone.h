// The local time zone as the server requests want it.
#ifndef VELBROOK_CORE_TIME_ZONE_H
#define VELBROOK_CORE_TIME_ZONE_H

#include <cstdint>

// The offset of local standard time in whole hours west of UTC, truncated
// toward zero (-8 for UTC+8, 5 for UTC-5, -5 for UTC+5:30); daylight saving
// time is not included. Safe from any thread; the process's time zone is
// the one the C library read first.
int64_t StandardTimeZoneHoursWest();

#endif
