#include "core/base/time_zone.h"

#include <ctime>
#include <initializer_list>

int64_t StandardTimeZoneHoursWest()
{
    // Standard time is whichever of January and July is not daylight saving
    // time (this also holds south of the equator).
    std::time_t now = std::time(nullptr);
    std::tm today{};
    localtime_r(&now, &today);
    long offsetEast = 0;
    bool found = false;
    for (int month : {0, 6}) {
        std::tm probe{};
        probe.tm_year = today.tm_year;
        probe.tm_mon = month;
        probe.tm_mday = 1;
        probe.tm_hour = 12;
        probe.tm_isdst = -1;
        std::time_t t = timegm(&probe);
        std::tm local{};
        localtime_r(&t, &local);
        if (local.tm_isdst <= 0) {
            offsetEast = local.tm_gmtoff;
            found = true;
            break;
        }
    }
    if (!found)
        offsetEast = today.tm_gmtoff;
    return static_cast<int64_t>(-offsetEast / 3600);
}
