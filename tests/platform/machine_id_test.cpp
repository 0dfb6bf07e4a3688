#include "platform/device_uuid.h"
#include "platform/machine_id_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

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
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vbplatform-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        std::remove((dir_ + "/machine-id").c_str());
        rmdir(dir_.c_str());
    }
    std::string Write(const std::string& content)
    {
        std::string path = dir_ + "/machine-id";
        std::ofstream(path) << content;
        return path;
    }
    std::string dir_;
};

TEST_F(DeviceUuidFile, ReadsFirstLineOfFile)
{
    auto got = vbplatform::ReadDeviceUuidFrom(Write("0123456789abcdef0123456789abcdef\nrest\n"));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "01234567-89AB-CDEF-0123-456789ABCDEF");
}

TEST_F(DeviceUuidFile, MissingEmptyOrOverlongFileGivesNothing)
{
    EXPECT_FALSE(vbplatform::ReadDeviceUuidFrom(dir_ + "/absent").has_value());
    EXPECT_FALSE(vbplatform::ReadDeviceUuidFrom(Write("")).has_value());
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
}

}  // namespace
