/*
 * Reads the wall clock and derives from it a random number and a time-stamped text.
 */
#include "core/base/unique_id.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

int time_now(struct timeval* tv)
{
    return gettimeofday(tv, nullptr);
}

int64_t time_valuesec(const struct timeval* tv)
{
    return static_cast<int64_t>(tv->tv_sec);
}

int time_valueusec(const struct timeval* tv)
{
    return static_cast<int>(tv->tv_usec);
}

unsigned int random_uint()
{
    static std::mutex lock;
    struct timeval tv{};
    time_now(&tv);
    const uint32_t sec = static_cast<uint32_t>(time_valuesec(&tv));
    const uint32_t usec = static_cast<uint32_t>(time_valueusec(&tv));
    // srand and rand share hidden global state, so the lock keeps another call's seed from
    // slipping in between the two.
    std::lock_guard<std::mutex> guard(lock);
    std::srand(((sec % 65535u) << 16) | (usec % 65535u));
    return static_cast<unsigned int>(std::rand());
}

int getuniquestring(const char* text, char* out, size_t size)
{
    if (out == nullptr || size == 0)
        return 0;
    struct timeval tv{};
    time_now(&tv);
    // At second 1700000000 the text "ab" gives "1700000000ab"; a null text leaves the seconds
    // alone.
    std::snprintf(out, size, "%lld%s", static_cast<long long>(time_valuesec(&tv)),
                  text != nullptr ? text : "");
    return 0;
}
