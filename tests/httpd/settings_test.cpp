// GET and POST options over HTTPS against the real core's settings.
#include "api_test_support.h"

#include <QSettings>
#include <QStandardPaths>

#include <gtest/gtest.h>


namespace {

// Posts settings to a running server and reads them back through the same API, one activated page
// per test. The tests cover plan modes and times, the type of each member in the answer, refused
// and ignored values, and the download folder down to its file. Settings persist between requests
// within a test, so the order of the posts matters.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(env.ok());
        page = env.Page();
        ASSERT_EQ(0, env.Activate(*page, "tok-1").value("error").toInt(-1));
    }
    // Returns the answer's "error", or -1 when there is none, so a broken answer cannot be taken
    // for success.
    int Set(const std::string& body) { return page->Post(Api("options"), body).json().value("error").toInt(-1); }
    QJsonObject Get() { return page->Get(Api("options")).json(); }

    ApiEnv env;
    std::unique_ptr<ApiClient> page;
};

}  // namespace

TEST_F(SettingsTest, PlansTakeModeAndTime)
{
    // Mode 0 and a time contradict each other on purpose, to see which wins. The download plan
    // gets a mode without a time and keeps that mode.
    EXPECT_EQ(0, Set(R"({"uploadPlanMode":0,"uploadPlanTime":"08:30:00","downloadPlanMode":1})"));
    const QJsonObject after = Get();
    // A plan time always selects mode 2.
    EXPECT_EQ(2, after.value("uploadPlanMode").toInt());
    EXPECT_EQ("08:30:00", after.value("uploadPlanTime").toString());
    EXPECT_EQ(1, after.value("downloadPlanMode").toInt());
    // A mode alone resets the time.
    EXPECT_EQ(0, Set(R"({"uploadPlanMode":1})"));
    EXPECT_EQ("00:00:00", Get().value("uploadPlanTime").toString());
    // Without a session the plan setters answer 1, although earlier
    // setters of the same request stored their values.
    page->Post(Api("close-active"), "");
    EXPECT_EQ(1, Set(R"({"logLevel":2,"uploadPlanMode":0})"));
    // Options can still be read after close-active, which makes the partly applied request
    // visible: logLevel was stored although the answer was 1.
    EXPECT_EQ(2, Get().value("logLevel").toInt());
}

TEST_F(SettingsTest, GetAnswersEveryMemberWithItsType)
{
    const QJsonObject o = Get();
    EXPECT_EQ(0, o.value("error").toInt(-1));
    // "error" plus the 3 flags, 2 strings and 15 numbers listed below. A new member needs both
    // this count and one of the lists changed.
    EXPECT_EQ(21, o.size());
    for (const char* b : {"subDirAccount", "subDirSender", "subDirWorkspace"})
        EXPECT_TRUE(o.value(b).isBool()) << b;
    for (const char* s : {"downloadDir", "uploadPlanTime"})
        EXPECT_TRUE(o.value(s).isString()) << s;
    for (const char* n : {"logLevel", "maxUploadBitrate", "maxDownloadBitrate", "smallFileUnit", "mergeFileUnit",
                          "maxUploadConcurrentNum", "maxDownloadConcurrentNum", "encryptionType", "mtuSize",
                          "treatSmallFileType", "digestMethod", "q5wrBackendType", "language", "uploadPlanMode",
                          "downloadPlanMode"})
        EXPECT_TRUE(o.value(n).isDouble()) << n;
    EXPECT_EQ(env.downloads(), o.value("downloadDir").toString());
}

TEST_F(SettingsTest, PostAppliesGivenKeysAndReportsAnyFailure)
{
    struct Case {
        const char* body;
        int error;
        const char* key;     // member to look at afterwards ("" none)
        double expected;
    };
    // The rows share one server and build on each other: logLevel stays 3 until the row that sets
    // 2, and the refused 0 leaves the 4 stored just before. A string or -1 for logLevel is ignored
    // with error 0, while -2 is refused. Fractions differ by key: 2.5 connections are refused, but
    // a bitrate of 5000000000.9 is cut to 5000000000, which also needs more than 32 bits. The huge
    // 1e30 is stored as 1073741824, without an error.
    const Case cases[] = {
        {"{}", 0, "", 0},
        {"not json", 0, "", 0},
        {"[1,2]", 0, "", 0},
        // A refused value is reported even when a later setter succeeds.
        {R"({"logLevel":9,"language":1})", 2, "language", 1},
        {R"({"logLevel":9,"language":1})", 2, "logLevel", 3},
        {R"({"logLevel":"2"})", 0, "logLevel", 3},
        {R"({"logLevel":-1})", 0, "logLevel", 3},
        {R"({"logLevel":-2})", 2, "logLevel", 3},
        {R"({"logLevel":2})", 0, "logLevel", 2},
        {R"({"maxUploadConcurrentNum":2.5})", 2, "maxUploadConcurrentNum", 1},
        {R"({"maxUploadConcurrentNum":4})", 0, "maxUploadConcurrentNum", 4},
        {R"({"maxDownloadConcurrentNum":7,"maxUploadConcurrentNum":0})", 2, "maxUploadConcurrentNum", 4},
        {R"({"maxUploadBitrate":5000000000.9})", 0, "maxUploadBitrate", 5000000000.0},
        {R"({"mergeFileUnit":1e30})", 0, "mergeFileUnit", 1073741824.0},
        {R"({"mtuSize":1400,"treatSmallFileType":0})", 0, "mtuSize", 1400},
        {R"({"language":3})", 2, "language", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(c.error, Set(c.body));
        if (*c.key) {
            EXPECT_DOUBLE_EQ(c.expected, Get().value(c.key).toDouble());
        }
    }
}

TEST_F(SettingsTest, FlagsFoldersAndTheirFile)
{
    EXPECT_EQ(0, Set(R"({"subDirSender":false,"subDirAccount":1})"));
    QJsonObject o = Get();
    EXPECT_TRUE(o.value("subDirSender").isBool());
    // The fallback is the opposite of the expected value, so a missing member fails here.
    EXPECT_FALSE(o.value("subDirSender").toBool(true));
    EXPECT_TRUE(o.value("subDirAccount").toBool(false));  // a number is not a flag

    const QString before = o.value("downloadDir").toString();
    // An empty folder is answered with 0 but leaves the stored one in place.
    EXPECT_EQ(0, Set(R"({"downloadDir":""})"));
    EXPECT_EQ(before, Get().value("downloadDir").toString());
    const QString dir = env.files() + "/dl";
    EXPECT_EQ(0, Set(Json({{"downloadDir", dir}})));
    EXPECT_EQ(dir, Get().value("downloadDir").toString());

    // Stored in preferences.ini as well.
    const QString ini =
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/preferences.ini";
    // Opens the file by its path, apart from the API; its key begins with a capital, unlike the
    // API's member.
    QSettings settings(ini, QSettings::IniFormat);
    EXPECT_EQ(dir, settings.value("DownloadDir").toString());
}
