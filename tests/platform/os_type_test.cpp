/*
 * Checks that RunningOsType() returns the constant of the platform the test was built for.
 */
#include "platform/os_type.h"

#include <gtest/gtest.h>

TEST(RunningOsType, NamesThisSystem)
{
#if defined(__APPLE__)
    EXPECT_EQ(vbplatform::RunningOsType(), vbplatform::kOsMacos);
#elif defined(__linux__)
    EXPECT_EQ(vbplatform::RunningOsType(), vbplatform::kOsLinux);
#endif
}
