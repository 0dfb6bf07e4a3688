/*
 * Checks ids made of the current Unix seconds followed by a caller's text, and the small time
 * helpers beside them. The ids are taken apart again: digits in front, text behind. Buffer sizes
 * are varied to show that the result is cut and still terminated.
 */
#include "core/base/unique_id.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <cstring>
#include <ctime>
#include <string>

namespace {

TEST(UniqueId, SecondsFollowedByText)
{
    char out[128];
    // gettimeofday, like the id itself: time() reads a coarser clock that
    // can lag a second behind.
    const auto now = [] {
        struct timeval tv{};
        gettimeofday(&tv, nullptr);
        return static_cast<long long>(tv.tv_sec);
    };
    // Readings before and after the call bracket the id's seconds, so a second that ticks over in
    // between does not fail the test.
    const long long before = now();
    EXPECT_EQ(getuniquestring("tok", out, sizeof out), 0);
    const long long after = now();
    const std::string s(out);
    ASSERT_GT(s.size(), 3u);
    EXPECT_EQ(s.substr(s.size() - 3), "tok");
    const long long secs = std::stoll(s.substr(0, s.size() - 3));
    EXPECT_GE(secs, before);
    EXPECT_LE(secs, after);
}

TEST(UniqueId, EmptyTextGivesTheSecondsAlone)
{
    char out[128];
    getuniquestring("", out, sizeof out);
    EXPECT_EQ(std::string(out).find_first_not_of("0123456789"), std::string::npos);
    EXPECT_GE(std::strlen(out), 10u);
}

TEST(UniqueId, LongTextIsCutToTheBuffer)
{
    const std::string token(200, 'x');
    char out[128];
    // No zero byte is left in the buffer, so strlen stops at 127 only if the function wrote the
    // terminator itself.
    std::memset(out, 'z', sizeof out);
    getuniquestring(token.c_str(), out, sizeof out);
    EXPECT_EQ(std::strlen(out), 127u);
    char small[4];
    getuniquestring("abc", small, sizeof small);
    EXPECT_EQ(std::strlen(small), 3u);
}

TEST(UniqueId, TimeValues)
{
    struct timeval tv{};
    ASSERT_EQ(time_now(&tv), 0);
    EXPECT_EQ(time_valuesec(&tv), static_cast<int64_t>(tv.tv_sec));
    EXPECT_EQ(time_valueusec(&tv), static_cast<int>(tv.tv_usec));
    EXPECT_GE(time_valueusec(&tv), 0);
    EXPECT_LT(time_valueusec(&tv), 1000000);
}

}  // namespace
