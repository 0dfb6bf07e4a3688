/*
 * Checks which product type and version pairs overlayProductSupported accepts, where the companion
 * program is looked for and when it counts as available. The companion is only a small shell
 * script that the tests write under its name in a temporary folder; setOverlayProgramDirForTests
 * points the lookup there. That setting outlives a test, so the tests that set a folder put the
 * empty string back, and the last test sets it itself before it expects the running program's own
 * folder.
 */
#include "platform/overlay_icons.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

struct ProductCase {
    const char* type;
    const char* version;
    bool supported;
};

TEST(OverlayProductSupported, Table)
{
    // Of the osx rows, 10.0 is refused and 10.1 accepted. Blanks around the number are allowed, a
    // second dot is not. "0x20" and "inf" are texts strtod would read as numbers above 10, so a
    // version check built on it alone would let them through. The type is matched with its case:
    // "OSX" fails with the version that "osx" passes.
    const ProductCase cases[] = {
        {"osx", "10.13", true},  {"osx", "10.1", true},   {"osx", "10.0", false}, {"osx", "9.9", false},
        {"osx", "11.2", true},   {"osx", " 10.12 ", true}, {"osx", "abc", false}, {"osx", "", false},
        {"osx", "10.15.7", false}, {"osx", "0x20", false}, {"osx", "inf", false}, {"OSX", "10.13", false},
        {"macos", "12.0", false}, {"debian", "12", false},
    };
    for (const ProductCase& c : cases)
        EXPECT_EQ(vbplatform::overlayProductSupported(c.type, c.version), c.supported)
            << c.type << " / '" << c.version << "'";
}

class OverlayCompanion : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/vboverlay-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        vbplatform::setOverlayProgramDirForTests(dir);
    }
    void TearDown() override
    {
        // Put back before the folder goes, so that no later test looks into a deleted one.
        vbplatform::setOverlayProgramDirForTests(std::string());
        std::remove((dir + "/" + vbplatform::kOverlayCompanionName).c_str());
        // rmdir takes only an empty folder, hence the removal of the companion first.
        rmdir(dir.c_str());
    }
    void Install(mode_t mode)
    {
        const std::string path = dir + "/" + vbplatform::kOverlayCompanionName;
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("#!/bin/sh\n", f);
        std::fclose(f);
        // fopen creates the file with a mode cut by the umask and keeps the mode of an existing
        // one, so the bits are set explicitly on each call.
        chmod(path.c_str(), mode);
    }
    std::string dir;
};

TEST_F(OverlayCompanion, AvailableOnlyWhenAnExecutableCompanionIsInstalled)
{
    EXPECT_EQ(vbplatform::overlayCompanionPath(), dir + "/velbrook-overlay-companion");
    EXPECT_FALSE(vbplatform::overlayIconsAvailable());
    // Present but without an execute bit: existence alone must not make the icons available.
    Install(0644);
    EXPECT_FALSE(vbplatform::overlayIconsAvailable());
    Install(0755);
    EXPECT_TRUE(vbplatform::overlayIconsAvailable());
}

// <prefix>/bin/velbrook-client as installed, its companion in
// <prefix>/libexec/velbrook/; the build tree keeps both in <build>/bin.
TEST(OverlayCompanionLayout, InstalledHelperFolderOrBesideTheProgram)
{
    char tmpl[] = "/tmp/vboverlay-prefix-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string prefix = tmpl;
    const std::string bin = prefix + "/bin";
    const std::string helpers = prefix + "/libexec/velbrook";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((prefix + "/libexec").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(helpers.c_str(), 0755), 0);
    const std::string installed = helpers + "/velbrook-overlay-companion";
    const std::string beside = bin + "/velbrook-overlay-companion";
    auto install = [](const std::string& path) {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("#!/bin/sh\n", f);
        std::fclose(f);
        chmod(path.c_str(), 0755);
    };

    // Neither: the build tree's place, where nothing runs.
    EXPECT_EQ(vbplatform::overlayCompanionPathFor(bin), beside);
    // An empty program folder gives an empty path, not a companion in the root folder.
    EXPECT_EQ(vbplatform::overlayCompanionPathFor(std::string()), std::string());
    install(installed);
    EXPECT_EQ(vbplatform::overlayCompanionPathFor(bin), installed);
    // Reached through a link: the real path, as the running companion's
    // /proc entry names it.
    const std::string other = prefix + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((other + "/bin").c_str(), 0755), 0);
    // Only libexec is a link here, other/bin is a real folder. Joining texts would give
    // other/libexec/velbrook/..., which differs from the expected path below prefix.
    ASSERT_EQ(symlink((prefix + "/libexec").c_str(), (other + "/libexec").c_str()), 0);
    EXPECT_EQ(vbplatform::overlayCompanionPathFor(other + "/bin"), installed);
    vbplatform::setOverlayProgramDirForTests(bin);
    EXPECT_EQ(vbplatform::overlayCompanionPath(), installed);
    EXPECT_TRUE(vbplatform::overlayIconsAvailable());
    vbplatform::setOverlayProgramDirForTests(std::string());
    // A companion beside the program (a build tree) comes first.
    install(beside);
    EXPECT_EQ(vbplatform::overlayCompanionPathFor(bin), beside);

    // remove() on other/libexec deletes the link and leaves the folder it points to, which the
    // next loop removes. That loop goes from inner to outer folders, since each must be empty.
    for (const std::string& f : {installed, beside, other + "/libexec"})
        std::remove(f.c_str());
    for (const std::string& d : {helpers, prefix + "/libexec", bin, other + "/bin", other, prefix})
        rmdir(d.c_str());
}

TEST(OverlayCompanionDefault, LooksBesideTheRunningProgram)
{
    vbplatform::setOverlayProgramDirForTests(std::string());
    char exe[4096];
    // readlink adds no terminating zero, so the text is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    std::string self(exe, static_cast<size_t>(n));
    EXPECT_EQ(vbplatform::overlayCompanionPath(), self.substr(0, self.rfind('/')) + "/velbrook-overlay-companion");
}

}  // namespace
