/*
 * Checks the version string and the code built from three versions. Each part is cut to 31
 * characters, loses its dots and is joined to the others with a dot, as in 2.3.1 becoming 231. The
 * joined text is then cut to the output buffer.
 */
#include "core/base/version_code.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(VersionCode, CoreVersion)
{
    char out[32];
    EXPECT_EQ(getcoreversion(out, sizeof out), 0);
    EXPECT_STREQ(out, "1.0.14");
}

TEST(VersionCode, Table)
{
    const std::string v32(32, '7');             // 32 characters: cut to 31
    const std::string dotted40 = "1." + std::string(38, '2');  // dot, then cut
    struct Case {
        std::string core, library, engine, want;
    } cases[] = {
        {"1.0.14", "2.3.1", "1.5.0", "1014.231.150"},
        {"1.0.14", "", "", "1014.."},
        {"", "", "", ".."},
        {"1..0", ".", "3.", "10..3"},
        {"1.0.14", v32, "", "1014." + std::string(31, '7') + "."},  // then cut at 31
        {dotted40, "", "", "1" + std::string(29, '2') + ".."},
    };
    for (const Case& c : cases) {
        char out[32] = {0};
        EXPECT_EQ(getversioncode(c.core.c_str(), c.library.c_str(), c.engine.c_str(), out,
                                 sizeof out),
                  0);
        // The dotted40 row expects 1, 29 twos and two dots, 32 characters, so the last dot falls
        // away in the 32-byte buffer.
        const std::string want = c.want.substr(0, 31);
        EXPECT_EQ(std::string(out), want) << c.core << " / " << c.library << " / " << c.engine;
    }
}

TEST(VersionCode, SmallOutputIsCut)
{
    char out[5];
    getversioncode("1.0.14", "2.3.1", "1.5.0", out, sizeof out);
    // Five bytes hold four characters and the terminator.
    EXPECT_STREQ(out, "1014");
}

}  // namespace
