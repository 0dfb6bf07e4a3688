/*
 * A raw machine id is followed through its stages: the text is checked and put in dashed form, the
 * parsed id is hashed to a device uuid, and the uuid is read from a file or from the running
 * machine. Fixed tables cover the pure functions and a temporary folder serves the file reader.
 * The last two tests depend on the machine and skip themselves where it has no id or no systemd
 * tool.
 */
#include "platform/device_uuid.h"
#include "platform/machine_id_format.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// Exactly 32 hex digits are accepted, with blanks and line ends around them ignored, and come out
// in upper case as groups of 8, 4, 4, 4 and 12. The last three rows are each 32 characters long,
// so a check of the length alone would let them through.
TEST(FormatMachineId, Table)
{
    struct Case {
        const char* raw;
        const char* want;  // nullptr: no value
    } cases[] = {
        {"3d1219c7c4c5404aaa1f6d2a48adfda4", "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4"},
        {"3d1219c7c4c5404aaa1f6d2a48adfda4\n", "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4"},
        {"  ABCDEF0123456789abcdef0123456789 \r\n", "ABCDEF01-2345-6789-ABCD-EF0123456789"},
        {"", nullptr},
        {"\n", nullptr},
        {"3d1219c7c4c5404aaa1f6d2a48adfda", nullptr},    // 31 digits
        {"3d1219c7c4c5404aaa1f6d2a48adfda4a", nullptr},  // 33 digits
        {"3d1219c7-c4c5-404a-aa1f-6d2a48ad", nullptr},   // already dashed, wrong length
        {"3d1219c7c4c5404aaa1f6d2a48adfdg4", nullptr},   // not hex
        {"3d1219c7c4c5404a aa1f6d2a48adfda", nullptr},   // blank inside
    };
    for (const Case& c : cases) {
        auto got = vbplatform::FormatMachineId(c.raw);
        if (c.want == nullptr) {
            EXPECT_FALSE(got.has_value()) << '"' << c.raw << '"';
        } else {
            // ASSERT rather than EXPECT, because the next line dereferences the optional.
            ASSERT_TRUE(got.has_value()) << '"' << c.raw << '"';
            EXPECT_EQ(*got, c.want);
        }
    }
}

class DeviceUuidFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tmp = std::getenv("TMPDIR");
        // mkdtemp() writes the chosen name over the X characters, so it needs a writable string;
        // dir_ takes the result only afterwards.
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vbplatform-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        // rmdir() removes only an empty folder, so the file has to go first.
        std::remove((dir_ + "/machine-id").c_str());
        rmdir(dir_.c_str());
    }
    std::string Write(const std::string& content)
    {
        std::string path = dir_ + "/machine-id";
        // The temporary stream is closed at the end of this statement, so the content is on file
        // before the path is returned. A second call in one test replaces the earlier content.
        std::ofstream(path) << content;
        return path;
    }
    std::string dir_;
};

// The machine id itself never leaves the machine: the uuid is its keyed
// hash. The expected values were made by another implementation (Python's
// hmac module, and systemd-id128 --app-specific with our key).
TEST(DeviceUuidFromMachineId, KeyedHashInUuidForm)
{
    // The second and third ids differ only in letter case and must give one uuid: the hash depends
    // on the id's value, not on its spelling.
    const struct {
        const char* machineId;
        const char* uuid;
    } cases[] = {
        {"3d1219c7c4c5404aaa1f6d2a48adfda4", "252F02E9-A77F-43FE-9064-DA12040D7EEA"},
        {"0123456789abcdef0123456789abcdef", "A0129E7D-5596-4900-AFCD-7C8B786002D5"},
        {"0123456789ABCDEF0123456789ABCDEF", "A0129E7D-5596-4900-AFCD-7C8B786002D5"},
        {"00000000000000000000000000000001", "292E9666-E4E9-4B20-9C32-8AFE030CA7C3"},
    };
    for (const auto& c : cases) {
        const auto id = vbplatform::ParseMachineId(c.machineId);
        ASSERT_TRUE(id.has_value()) << c.machineId;
        EXPECT_EQ(vbplatform::DeviceUuidFromMachineId(*id), std::optional<std::string>(c.uuid))
            << c.machineId;
    }
}

TEST_F(DeviceUuidFile, ReadsFirstLineOfFile)
{
    // Only the first line counts; the expected uuid is the one the table above gives for this id.
    auto got = vbplatform::ReadDeviceUuidFrom(Write("0123456789abcdef0123456789abcdef\nrest\n"));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "A0129E7D-5596-4900-AFCD-7C8B786002D5");
    // Stable: the same file gives the same uuid again.
    EXPECT_EQ(vbplatform::ReadDeviceUuidFrom(Write("0123456789abcdef0123456789abcdef\n")), got);
}

TEST_F(DeviceUuidFile, MissingEmptyOrOverlongFileGivesNothing)
{
    EXPECT_FALSE(vbplatform::ReadDeviceUuidFrom(dir_ + "/absent").has_value());
    EXPECT_FALSE(vbplatform::ReadDeviceUuidFrom(Write("")).has_value());
    // Every character is a valid hex digit here, so it is the length that has to get the file
    // refused.
    EXPECT_FALSE(vbplatform::ReadDeviceUuidFrom(Write(std::string(100000, 'a'))).has_value());
}

TEST(DeviceUuid, MachineValueHasUuidForm)
{
    auto got = vbplatform::ReadDeviceUuid();
    if (!got)
        GTEST_SKIP() << "this machine has no machine id";
    ASSERT_EQ(got->size(), 36u);
    for (size_t i = 0; i < got->size(); ++i) {
        char c = (*got)[i];
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(c, '-');
        else
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << *got;
    }
    // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), where a uuid keeps its
    // version.
    EXPECT_EQ((*got)[14], '4') << *got;
}

// Where systemd's own tool is at hand, it derives the same uuid from this
// machine's id.
TEST(DeviceUuid, MachineValueIsSystemdsAppSpecificId)
{
    auto got = vbplatform::ReadDeviceUuid();
    if (!got)
        GTEST_SKIP() << "this machine has no machine id";
    FILE* tool = popen("systemd-id128 machine-id --uuid "
                       "--app-specific=fb9bebd96ba7470e9d3938019cd8b327 2>/dev/null",
                       "r");
    // popen() starts a shell, so this holds even where the tool is missing; that case shows up
    // below as no output or a non-zero status.
    ASSERT_NE(tool, nullptr);
    char line[128] = {0};
    const bool read = std::fgets(line, sizeof line, tool) != nullptr;
    const int status = pclose(tool);
    if (!read || status != 0)
        GTEST_SKIP() << "systemd-id128 is not available";
    std::string want(line);
    // fgets() keeps the line end, which the uuid under test does not have.
    while (!want.empty() && (want.back() == '\n' || want.back() == '\r'))
        want.pop_back();
    // The comparison is in upper case, the form our uuid has. The cast matters because toupper()
    // is undefined for negative char values.
    for (char& c : want)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(*got, want);
}

}  // namespace
