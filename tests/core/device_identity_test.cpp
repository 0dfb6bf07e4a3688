/*
 * Compares the device identity helpers with the platform's own UUID reader, or with a fixed layout
 * where the value depends on the machine. The buffer calls are run with roomy and short buffers,
 * so cutting and termination are checked along with the content.
 */
#include "core/base/device_identity.h"

#include "platform/device_uuid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(DeviceIdentity, UuidMatchesThePlatformAndIsCut)
{
    char out[256];
    // The fill shows that the call itself writes the terminator, or the empty string when the
    // platform has no UUID.
    std::memset(out, 'x', sizeof out);
    const int r = getdeviceuuid(out, sizeof out);
    const auto platform = vbplatform::ReadDeviceUuid();
    if (!platform) {
        EXPECT_EQ(r, -1);
        EXPECT_STREQ(out, "");
        return;
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(std::string(out), *platform);
    // Nine bytes leave room for eight characters and the terminator.
    char small[9];
    getdeviceuuid(small, sizeof small);
    EXPECT_EQ(std::string(small), platform->substr(0, 8));
    char again[256];
    get_platform_uuid(again, sizeof again);
    EXPECT_STREQ(again, out);
}

TEST(DeviceIdentity, OsTypeOfTheRunningSystem)
{
#if defined(__linux__)
    EXPECT_EQ(getostype(), 0);
#elif defined(__APPLE__)
    EXPECT_EQ(getostype(), 2);
#endif
}

TEST(DeviceIdentity, CpuIdShape)
{
    char out[128] = {0};
    EXPECT_EQ(getcpuid(out, sizeof out), 0);
#if defined(__x86_64__) || defined(__i386__)
    const std::string s(out);
    ASSERT_EQ(s.size(), 49u) << s;
    EXPECT_EQ(s[12], '-');
    EXPECT_EQ(s[21], '\n');
    EXPECT_EQ(s.back(), '\n');
    char cut[6];
    // A six-byte buffer must yield the first five characters of the full text.
    getcpuid(cut, sizeof cut);
    EXPECT_EQ(std::string(cut), s.substr(0, 5));
#endif
}

TEST(DeviceIdentity, MacAddressHasNoColons)
{
    const QString mac = getmacaddr();
    EXPECT_FALSE(mac.contains(':'));
    char buf[8] = "keep";
    getmacaddr(buf, sizeof buf);
    getdiskid(buf, sizeof buf);
    EXPECT_STREQ(buf, "keep");
}

}  // namespace
