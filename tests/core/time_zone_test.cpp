/*
 * Checks the standard offset from UTC, in whole hours and positive to the west, under a table of
 * POSIX TZ strings.
 */
#include "core/base/time_zone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

TEST(TimeZone, StandardOffsetInHoursWest)
{
    const char* old = std::getenv("TZ");
    // Copied because a later setenv may invalidate the pointer from getenv.
    const std::string saved = old ? old : "";
    struct Case {
        const char* tz;
        long want;
    } cases[] = {
        {"UTC0", 0},
        {"XST-8", -8},
        {"EST5EDT,M3.2.0,M11.1.0", 5},         // daylight saving time not counted
        {"IST-5:30", -5},                       // truncated toward zero
        {"NST3:30NDT,M3.2.0,M11.1.0", 3},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", -10},  // southern summer in January
    };
    for (const Case& c : cases) {
        setenv("TZ", c.tz, 1);
        // Makes libc take up the new TZ before the offset is asked for.
        tzset();
        EXPECT_EQ(StandardTimeZoneHoursWest(), c.want) << c.tz;
    }
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace
