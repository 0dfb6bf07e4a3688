/*
 * Checks the core's settings by comparing up to four views of one value: the setter's return code,
 * the core's getter, the preferences file and the options held by an open library handle. A core
 * built in a test body loads from and writes to the preferences file in the fixture's data folder.
 * Tests of loading therefore put the file in place first, or build a second core once the first
 * has written it. Code 0 means accepted, 2 out of range and 13 refused while the global network
 * flag is set; a failed write or a library refusal has its own code.
 */
#include "core/halvo_core.h"
#include "core/base/network_out.h"
#include "core/base/preferences.h"
#include "halvo_core_peer.h"
#include "test_dirs.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <functional>

namespace {

constexpr char kKey[] = "0123456789ABCDEF0123456789ABCDEF";

// Test bodies build their cores as locals, after data_ exists and so that they are gone before it
// is torn down. A core therefore sees this test's folder for its whole life.
class Settings : public ::testing::Test {
protected:
    QString Prefs() const { return data_.appDataPath() + "/preferences.ini"; }
    // Asks a separate QSettings object, so the answer doesn't come from the core's members. Keys
    // of the [General] section go by their bare name, others need the section as a prefix, as in
    // "Plan/UploadPlanMode". An absent key gives an invalid QVariant.
    QVariant Stored(const char* key) const { return QSettings(Prefs(), QSettings::IniFormat).value(key); }
    ScopedAppData data_;
};

// Scope guard for the process-wide network flag, which would otherwise stay set for later tests
// when a body returns early. The destructor writes false rather than the earlier value, so an
// inner guard would clear the flag for an outer one.
struct NetworkOut {
    NetworkOut() { Set(true); }
    ~NetworkOut() { Set(false); }
    static void Set(bool on)
    {
        std::lock_guard<std::mutex> locker(m_mutex_network);
        m_OutNetwork = on;
    }
};

TEST_F(Settings, DefaultsWithoutFileAndNoFileUntilFirstSetter)
{
    HalvoCore core(kKey, 1);
    SettingOptions o;
    EXPECT_EQ(core.GetAllSettings(o), 0);
    EXPECT_EQ(o.LogLevel, 3);
    EXPECT_EQ(o.DownloadDir, QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
    EXPECT_TRUE(o.subDirAccount);
    EXPECT_TRUE(o.subDirSender);
    EXPECT_TRUE(o.subDirWorkspace);
    EXPECT_EQ(o.MaxUploadBitrate, 0u);
    EXPECT_EQ(o.MaxDownloadBitrate, 0u);
    // 0xa00000 is 10 * 1024 * 1024 = 10485760; the merge unit below, 0x40000000, is 1024 * 1024 *
    // 1024.
    EXPECT_EQ(o.SmallFileUnit, 0xa00000u);
    EXPECT_EQ(o.MergeFileUnit, 0x40000000u);
    EXPECT_EQ(o.MaxUploadConcurrentNum, 1);
    EXPECT_EQ(o.MaxDownloadConcurrentNum, 1);
    EXPECT_EQ(o.EncryptionType, 5);
    EXPECT_EQ(o.MtuSize, 1024);
    EXPECT_EQ(o.TreatSmallFileType, 4);
    EXPECT_EQ(o.DigestMethod, 0);
    EXPECT_EQ(o.Q5wrBackendType, 0);
    EXPECT_EQ(o.Language, 0);
    EXPECT_EQ(o.UploadPlanMode, 0);
    EXPECT_EQ(o.DownloadPlanMode, 0);
    EXPECT_EQ(o.UploadPlanTime, QStringLiteral("00:00:00"));
    EXPECT_EQ(core.GetLogFile(), QString());
    // This check must come before the first setter: building a core and reading its settings leave
    // no file, whereas an accepted setter has created it by the time it returns.
    EXPECT_FALSE(QFile::exists(Prefs()));

    EXPECT_EQ(core.SetMtuSize(1400), 0);
    EXPECT_TRUE(QFile::exists(Prefs()));
}

TEST_F(Settings, RangesAnswerTwoAndChangeNothing)
{
    HalvoCore core(kKey, 1);
    struct Case {
        const char* name;
        std::function<int()> set;
        std::function<int()> get;
        // The default of a fresh core. A refused setter must leave the getter at this value.
        int before;
        int result;
    };
    // The lambdas capture core by reference, so it has to be declared before this table and
    // outlive it.
    const Case cases[] = {
        {"up 0", [&] { return core.SetMaxUploadConcurrentNum(0); }, [&] { return core.GetMaxUploadConcurrentNum(); }, 1, 2},
        {"up 7", [&] { return core.SetMaxUploadConcurrentNum(7); }, [&] { return core.GetMaxUploadConcurrentNum(); }, 1, 2},
        {"up -1", [&] { return core.SetMaxUploadConcurrentNum(-1); }, [&] { return core.GetMaxUploadConcurrentNum(); }, 1, 2},
        {"down 7", [&] { return core.SetMaxDownloadConcurrentNum(7); }, [&] { return core.GetMaxDownloadConcurrentNum(); }, 1, 2},
        {"log 5", [&] { return core.SetLogLevel(5); }, [&] { return core.GetLogLevel(); }, 3, 2},
        {"log -1", [&] { return core.SetLogLevel(-1); }, [&] { return core.GetLogLevel(); }, 3, 2},
        {"lang 3", [&] { return core.SetLanguage(3); }, [&] { return core.GetLanguage(); }, 0, 2},
        {"lang -1", [&] { return core.SetLanguage(-1); }, [&] { return core.GetLanguage(); }, 0, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.set(), c.result) << c.name;
        EXPECT_EQ(c.get(), c.before) << c.name;
    }
    EXPECT_FALSE(QFile::exists(Prefs()));

    // The edges are accepted.
    EXPECT_EQ(core.SetMaxUploadConcurrentNum(1), 0);
    EXPECT_EQ(core.SetMaxUploadConcurrentNum(6), 0);
    EXPECT_EQ(core.SetMaxDownloadConcurrentNum(6), 0);
    EXPECT_EQ(core.SetLogLevel(0), 0);
    EXPECT_EQ(core.SetLogLevel(4), 0);
    // The last accepted values remain: 6 uploads after 1 then 6, and log level 4 after 0 then 4.
    EXPECT_EQ(core.GetMaxUploadConcurrentNum(), 6);
    EXPECT_EQ(core.GetLogLevel(), 4);
}

TEST_F(Settings, EverySetterPersistsItsKey)
{
    {
        // The inner scope destroys this core before the file is examined, so the later checks rest
        // on what was stored.
        HalvoCore core(kKey, 1);
        EXPECT_EQ(core.SetLogLevel(1), 0);
        EXPECT_EQ(core.SetDownloadDir("/data/in"), 0);
        EXPECT_EQ(core.SetIsSubDirAccount(false), 0);
        EXPECT_EQ(core.SetIsSubDirSender(false), 0);
        EXPECT_EQ(core.SetIsSubDirWorkspace(false), 0);
        // 0x1FFFFFFFFF is 2^37 - 1 = 137438953471, too large for 32 bits. The next value, 2^64 -
        // 1, would show up as -1 if it were stored as signed.
        EXPECT_EQ(core.SetMaxUploadBitrate(0x1FFFFFFFFFull), 0);
        EXPECT_EQ(core.SetMaxDownloadBitrate(18446744073709551615ull), 0);
        EXPECT_EQ(core.SetSmallFileUnit(4096), 0);
        EXPECT_EQ(core.SetMergeFileUnit(1ull << 40), 0);
        EXPECT_EQ(core.SetMaxUploadConcurrentNum(3), 0);
        EXPECT_EQ(core.SetMaxDownloadConcurrentNum(4), 0);
        // A negative number is accepted here, unlike for the settings with a range test.
        EXPECT_EQ(core.SetEncryptionType(-7), 0);
        EXPECT_EQ(core.SetMtuSize(1400), 0);
        EXPECT_EQ(core.SetTreatSmallFileType(0), 0);
        EXPECT_EQ(core.SetDigestMethod(2), 0);
        EXPECT_EQ(core.SetQ5wrBackendType(9), 0);
        EXPECT_EQ(core.SetLanguage(1), 0);
    }
    // Keys and their stored form.
    EXPECT_EQ(Stored("LogLevel").toString(), "1");
    EXPECT_EQ(Stored("DownloadDir").toString(), "/data/in");
    EXPECT_EQ(Stored("subDirAccount").toString(), "false");
    EXPECT_EQ(Stored("MaxUploadBitrate").toString(), "137438953471");
    EXPECT_EQ(Stored("MaxDownloadBitrate").toString(), "18446744073709551615");
    EXPECT_EQ(Stored("EncryptionType").toString(), "-7");
    EXPECT_EQ(Stored("Language").toString(), "1");
    // No plan setter was called, and writing the other settings doesn't add plan keys.
    EXPECT_FALSE(Stored("Plan/UploadPlanMode").isValid());

    HalvoCore again(kKey, 1);
    SettingOptions o;
    again.GetAllSettings(o);
    EXPECT_EQ(o.LogLevel, 1);
    EXPECT_EQ(o.DownloadDir, "/data/in");
    EXPECT_FALSE(o.subDirAccount);
    EXPECT_FALSE(o.subDirSender);
    EXPECT_FALSE(o.subDirWorkspace);
    EXPECT_EQ(o.MaxUploadBitrate, 0x1FFFFFFFFFull);
    EXPECT_EQ(o.MaxDownloadBitrate, 18446744073709551615ull);
    EXPECT_EQ(o.SmallFileUnit, 4096u);
    EXPECT_EQ(o.MergeFileUnit, 1ull << 40);
    EXPECT_EQ(o.MaxUploadConcurrentNum, 3);
    EXPECT_EQ(o.MaxDownloadConcurrentNum, 4);
    EXPECT_EQ(o.EncryptionType, -7);
    EXPECT_EQ(o.MtuSize, 1400);
    EXPECT_EQ(o.TreatSmallFileType, 0);
    EXPECT_EQ(o.DigestMethod, 2);
    EXPECT_EQ(o.Q5wrBackendType, 9);
    EXPECT_EQ(o.Language, 1);
}

// Loading doesn't apply the setters' ranges: 17 uploads is kept although SetMaxUploadConcurrentNum
// stops at 6. Only the unusable time is replaced.
TEST_F(Settings, LoadTakesStoredValuesAsRead)
{
    WriteAll(Prefs(),
             "[General]\nLogLevel=abc\nMaxUploadConcurrentNum=17\nMtuSize=\n"
             "[Plan]\nUploadPlanMode=2\nDownloadPlanMode=9\nUploadPlanTime=25:00\n");
    HalvoCore core(kKey, 1);
    EXPECT_EQ(core.GetLogLevel(), 0);               // not a number
    EXPECT_EQ(core.GetMaxUploadConcurrentNum(), 17);  // out of range, taken as read
    // The key is present but empty, which gives 0 and not the default of 1024.
    EXPECT_EQ(core.GetMtuSize(), 0);
    EXPECT_EQ(core.GetUploadPlanMode(), 2);
    EXPECT_EQ(core.GetDownloadPlanMode(), 9);
    EXPECT_EQ(core.GetUploadPlanTime(), "00:00:00");
    // Mode 2 with the unusable time 25:00 leaves the plan pending after loading; mode 1 with
    // 07:30:05 below doesn't.
    EXPECT_TRUE(HalvoCoreTestPeer::UploadPlanPending(core));

    WriteAll(Prefs(), "[Plan]\nUploadPlanMode=1\nUploadPlanTime=07:30:05\n");
    HalvoCore other(kKey, 1);
    EXPECT_EQ(other.GetUploadPlanTime(), "07:30:05");
    EXPECT_FALSE(HalvoCoreTestPeer::UploadPlanPending(other));
}

TEST_F(Settings, NetworkOutAnswersThirteenAndChangesNothing)
{
    HalvoCore core(kKey, 1);
    {
        // The guard ends with this block, so the checks after it run with the flag cleared.
        NetworkOut out;
        EXPECT_EQ(core.SetLogLevel(1), 13);
        EXPECT_EQ(core.SetLogLevel(9), 13);  // before the range test
        EXPECT_EQ(core.SetDownloadDir("/x"), 13);
        EXPECT_EQ(core.SetMaxUploadBitrate(5), 13);
        EXPECT_EQ(core.SetLanguage(1), 13);
    }
    EXPECT_EQ(core.GetLogLevel(), 3);
    EXPECT_EQ(core.GetMaxUploadBitrate(), 0u);
    EXPECT_EQ(core.GetLanguage(), 0);
    // Also covers the setters whose getters aren't checked above, such as SetDownloadDir.
    EXPECT_FALSE(QFile::exists(Prefs()));
}

TEST_F(Settings, FailedWriteIsReported)
{
    // A folder in the file's place: the settings file cannot be written.
    ASSERT_TRUE(QDir().mkpath(Prefs()));
    HalvoCore core(kKey, 1);
    int languageSignals = 0;
    QObject::connect(&core, &HalvoCore::sig_languageChanged, [&](int) { ++languageSignals; });
    EXPECT_EQ(core.SetMtuSize(1400), kCoreStoreWriteFailed);
    // A failed write doesn't roll back the value in memory, in contrast to a refusal by the
    // library, which keeps the old one.
    EXPECT_EQ(core.GetMtuSize(), 1400);  // in effect for this run
    EXPECT_EQ(core.SetLanguage(2), kCoreStoreWriteFailed);
    // The signal is still sent once, because the language did change for this run.
    EXPECT_EQ(languageSignals, 1);
}

TEST_F(Settings, LanguageSignal)
{
    HalvoCore core(kKey, 1);
    QList<int> got;
    // A functor connected without a context object runs directly inside the emit, so no event loop
    // is needed before got is read.
    QObject::connect(&core, &HalvoCore::sig_languageChanged, [&](int l) { got.append(l); });
    EXPECT_EQ(core.SetLanguage(2), 0);
    EXPECT_EQ(core.SetLanguage(3), 2);
    // The refused 3 sends no signal, which leaves the single entry 2.
    EXPECT_EQ(got, QList<int>{2});
}

TEST_F(Settings, LibraryOptionsArePushedWhenAHandleExists)
{
    HalvoCore core(kKey, 1);
    // Without a handle the value is only stored.
    EXPECT_EQ(core.SetMaxUploadBitrate(1000), 0);

    HLVC_HANDLE h = HLVC_Open(0, "127.0.0.1", 1);
    ASSERT_NE(h, nullptr);
    HalvoCoreTestPeer::SetHandle(core, h);
    // 0x123456789 needs more than 32 bits, so a value cut short on its way to the library would
    // fail the read-back.
    EXPECT_EQ(core.SetMaxUploadBitrate(0x123456789ull), 0);
    EXPECT_EQ(core.SetMaxDownloadBitrate(77), 0);
    EXPECT_EQ(core.SetEncryptionType(2), 0);
    EXPECT_EQ(core.SetMtuSize(1300), 0);
    EXPECT_EQ(core.SetDigestMethod(1), 0);
    EXPECT_EQ(core.SetQ5wrBackendType(3), 0);

    uint64_t u = 0;
    ASSERT_EQ(HLVC_GetOpt(h, HLVC_OPT_MAX_UPLOAD_BITRATE, &u, sizeof u), 0);
    EXPECT_EQ(u, 0x123456789ull);
    ASSERT_EQ(HLVC_GetOpt(h, HLVC_OPT_MAX_DOWNLOAD_BITRATE, &u, sizeof u), 0);
    EXPECT_EQ(u, 77u);
    struct {
        int id;
        int32_t want;
    } ints[] = {{HLVC_OPT_ENCRYPTION_TYPE, 2}, {HLVC_OPT_MTU_SIZE, 1300},
                {HLVC_OPT_DIGEST_METHOD, 1}, {HLVC_OPT_BACKEND_TYPE, 3}};
    for (const auto& c : ints) {
        // Starts at a value none of the cases expects, so an output left unwritten can't pass.
        int32_t v = -1;
        ASSERT_EQ(HLVC_GetOpt(h, c.id, &v, sizeof v), 0);
        EXPECT_EQ(v, c.want) << std::hex << c.id;
    }
    // The core outlives the handle here, so it is detached first and isn't left holding a closed
    // one.
    HalvoCoreTestPeer::SetHandle(core, nullptr);
    HLVC_Close(h);
}

TEST_F(Settings, LibraryRefusalKeepsTheOldValue)
{
    HalvoCore core(kKey, 1);
    // Set while no handle exists, so 500 is accepted and becomes the old value that the refusals
    // below must preserve.
    ASSERT_EQ(core.SetMaxUploadBitrate(500), 0);
    // A handle the library does not know: it refuses every option.
    HalvoCoreTestPeer::SetHandle(core, reinterpret_cast<HLVC_HANDLE>(static_cast<uintptr_t>(0x10)));
    // The library's error code is passed on as the setter's result, and neither memory nor file
    // takes the 900.
    EXPECT_EQ(core.SetMaxUploadBitrate(900), HLVC_E_INVALID);
    EXPECT_EQ(core.SetMtuSize(1), HLVC_E_INVALID);
    // Settings the library does not take are still stored.
    EXPECT_EQ(core.SetSmallFileUnit(7), 0);
    // The made-up handle is removed before the core is destroyed at the end of the test.
    HalvoCoreTestPeer::SetHandle(core, nullptr);
    EXPECT_EQ(core.GetMaxUploadBitrate(), 500u);
    EXPECT_EQ(core.GetMtuSize(), 1024);
    EXPECT_EQ(Stored("MaxUploadBitrate").toString(), "500");
    EXPECT_EQ(core.GetSmallFileUnit(), 7u);
}

}  // namespace
