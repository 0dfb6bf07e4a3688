/*
 * Exercises HalvoCore without a server: versions and identity, the heartbeat timer, the trace
 * file, the retry counters and the speed samples. Each test builds its own core over a scoped
 * application data folder, and the peer class supplies the server values that decide where samples
 * are stored. Samples start in memory, move to a file under bitrate/<domain>/<task> when saved,
 * and are read back from whichever place holds them.
 */
#include "core/base/build_identity.h"
#include "core/halvo_core.h"
#include "core/base/trace_log.h"
#include "core/base/version_code.h"
#include "halvo_core_peer.h"
#include "test_dirs.h"

#include "platform/device_uuid.h"

#include <QCoreApplication>
#include <QFile>
#include <QSysInfo>

#include <gtest/gtest.h>

namespace {

constexpr char kKey[] = "0123456789ABCDEF0123456789ABCDEF";

// The trace log is global, so it is closed before and after each test; otherwise a file opened by
// one test would still be in use in the next. data_ is built before SetUp and destroyed after
// TearDown, so the log is closed while the folder still exists.
class Core : public ::testing::Test {
protected:
    void SetUp() override { CloseTraceLog(); }
    void TearDown() override { CloseTraceLog(); }
    QString Trace() const { return QString::fromUtf8(ReadAll(TraceLogPathForToday())); }
    ScopedAppData data_;
};

TEST_F(Core, VersionsComeFromTheLibrary)
{
    HalvoCore core(kKey, 1);
    QString coreVersion, libraryVersion, engineVersion;
    EXPECT_EQ(core.GetAppVersion(coreVersion, libraryVersion, engineVersion), 0);
    EXPECT_EQ(coreVersion, "1.0.14");

    // A handle opened by the test gives the library and engine versions independently of the core,
    // so the two answers can be compared.
    HLVC_HANDLE h = HLVC_Open(0, "127.0.0.1", 86);
    ASSERT_NE(h, nullptr);
    char engine[32] = {0}, library[32] = {0};
    ASSERT_EQ(HLVC_GetOpt(h, HLVC_OPT_ENGINE_VERSION, engine, sizeof engine), 0);
    ASSERT_EQ(HLVC_GetOpt(h, HLVC_OPT_LIBRARY_VERSION, library, sizeof library), 0);
    HLVC_Close(h);
    EXPECT_EQ(libraryVersion, QString::fromUtf8(library));
    EXPECT_EQ(engineVersion, QString::fromUtf8(engine));
    EXPECT_FALSE(libraryVersion.isEmpty());

    char code[32] = {0};
    // The code is rebuilt from the same three version strings, in the order core, library, engine.
    getversioncode("1.0.14", library, engine, code, sizeof code);
    EXPECT_EQ(core.GetAppVersionCode(), QString::fromUtf8(code));
    EXPECT_EQ(core.GetAppType(), 1);
}

TEST_F(Core, ConstructionWritesTheVersionTrace)
{
    HalvoCore core(kKey, 1);
    QString c, l, e;
    core.GetAppVersion(c, l, e);
    const QString want = "[Trace] AppVersionCode=" + core.GetAppVersionCode() +
                         "\nHalvocoreVersion=" + c + "\nHalvokitVersion=" + l +
                         "\nQ5wrVersion=" + e + "\n";
    // Only the end is compared, since the trace line carries text before "[Trace]".
    EXPECT_TRUE(Trace().endsWith(want)) << Trace().toStdString();
}

TEST_F(Core, IdentityOfTheRunningClient)
{
    HalvoCore core(kKey, 1);
    EXPECT_EQ(HalvoCoreTestPeer::AppVersion(core), "1.0.14");
    EXPECT_EQ(HalvoCoreTestPeer::AppId(core), QString::fromLatin1(BuildAppId()));
    EXPECT_EQ(HalvoCoreTestPeer::AppId(core).size(), 38);
    EXPECT_EQ(HalvoCoreTestPeer::OsDetail(core), QSysInfo::kernelType() + QSysInfo::kernelVersion());
#if defined(__linux__)
    EXPECT_EQ(HalvoCoreTestPeer::OsType(core), 0);
#endif
    const auto uuid = vbplatform::ReadDeviceUuid();
    // A machine without a UUID must give an empty string, not an error text.
    EXPECT_EQ(core.Get_Deviceuuid(), uuid ? QString::fromStdString(*uuid) : QString());
}

TEST_F(Core, HeartbeatRunsFromConstruction)
{
    HalvoCore core(kKey, 1);
    QTimer* t = HalvoCoreTestPeer::HeartTimer(core);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->isActive());
    EXPECT_EQ(t->interval(), 3000);
}

TEST_F(Core, DestructionClosesTheTraceFile)
{
    {
        // The inner scope destroys the core before the last check. The file is open at this point
        // because construction already wrote the version trace.
        HalvoCore core(kKey, 1);
        EXPECT_NE(g_msgFp, nullptr);
    }
    EXPECT_EQ(g_msgFp, nullptr);
}

TEST_F(Core, IOOverloadSlotsTrace)
{
    HalvoCore core(kKey, 1);
    emit core.sig_IOOverload();
    emit core.sig_IOOverloadLifted();
    // Slots connected through the event queue run only when events are processed, so this comes
    // before the trace is read.
    QCoreApplication::processEvents();
    EXPECT_TRUE(Trace().contains("] [Trace] onIOOverload\n"));
    EXPECT_TRUE(Trace().endsWith("] [Trace] onIOOverloadLifted\n"));
}

TEST_F(Core, RetryCountersThroughTheCore)
{
    HalvoCore core(kKey, 1);
    for (int i = 0; i < 3; ++i)
        core.NewAbnormalFile("f");
    core.NewAbnormalFile("g");
    EXPECT_EQ(core.GetFileAbnormalNum("f"), 3);
    // Removing g must leave the count of f alone; clearing then drops that one too.
    core.RemoveAbnormalFile("g");
    EXPECT_EQ(core.GetFileAbnormalNum("g"), 0);
    core.ClearAbnormalFile();
    EXPECT_EQ(core.GetFileAbnormalNum("f"), 0);
}

TEST_F(Core, SpeedSamplesInMemoryThenInTheFile)
{
    HalvoCore core(kKey, 1);
    HalvoCoreTestPeer::SetServer(core, 0, "srv-a", 80, "tok");
    for (int s : {10, 20, 30, 40, 50})
        core.AddSpeedSample("t1", s);

    int cycle = 0;
    QList<int> samples;
    // The second argument is how many samples the caller already has. With 3 of 5 known, the call
    // returns the last two, 40 and 50; with all 5 known it still succeeds but adds nothing.
    EXPECT_EQ(core.ReadBitRate("t1", 3, cycle, samples), 0);
    EXPECT_EQ(cycle, 2000);
    EXPECT_EQ(samples, (QList<int>{40, 50}));
    samples.clear();
    EXPECT_EQ(core.ReadBitRate("t1", 5, cycle, samples), 0);
    EXPECT_TRUE(samples.isEmpty());

    // Saving writes all samples to the file and drops the task from memory.
    core.SaveBitRate("t1");
    const QString file = data_.appDataPath() + "/bitrate/srv-a/t1";
    EXPECT_EQ(ReadAll(file), QByteArray("{\"bitrate\":[10,20,30,40,50],\"cycle\":2000}"));
    core.AddSpeedSample("other", 1);  // memory no longer has t1: the file serves it
    cycle = 0;
    samples.clear();
    // With -1 the whole list is returned, here from the file.
    EXPECT_EQ(core.ReadBitRate("t1", -1, cycle, samples), 0);
    EXPECT_EQ(cycle, 2000);
    EXPECT_EQ(samples, (QList<int>{10, 20, 30, 40, 50}));

    // Another server does not see it.
    HalvoCoreTestPeer::SetServer(core, 0, "srv-b", 80, "tok");
    samples.clear();
    // 3 is the result when neither memory nor a file for the current server has the task. The same
    // task was readable under srv-a, so the domain is part of the lookup.
    EXPECT_EQ(core.ReadBitRate("t1", 0, cycle, samples), 3);

    // A task that never transferred writes nothing.
    core.SaveBitRate("never");
    EXPECT_FALSE(QFile::exists(data_.appDataPath() + "/bitrate/srv-b/never"));
    EXPECT_EQ(core.ReadBitRate("never", 0, cycle, samples), 3);
}

TEST_F(Core, FailedSaveKeepsTheSamples)
{
    HalvoCore core(kKey, 1);
    HalvoCoreTestPeer::SetServer(core, 0, "srv", 80, "tok");
    // A plain file takes the place of the bitrate folder, so the save cannot create its path. The
    // sample 7 must then still be readable from memory.
    WriteAll(data_.appDataPath() + "/bitrate", "a file, not a folder");
    core.AddSpeedSample("t", 7);
    core.SaveBitRate("t");
    int cycle = 0;
    QList<int> samples;
    EXPECT_EQ(core.ReadBitRate("t", 0, cycle, samples), 0);
    EXPECT_EQ(samples, QList<int>{7});
}

TEST_F(Core, UnsafeTaskIdOrDomainNeverBecomesAPath)
{
    HalvoCore core(kKey, 1);
    WriteAll(data_.appDataPath() + "/bitrate/victim", "{\"bitrate\":[1],\"cycle\":2000}");
    WriteAll(data_.appDataPath() + "/victim2", "{\"bitrate\":[1],\"cycle\":2000}");
    int cycle = 0;
    QList<int> samples;
    HalvoCoreTestPeer::SetServer(core, 0, "..", 80, "tok");
    EXPECT_EQ(core.ReadBitRate("victim", 0, cycle, samples), 3);
    core.DeleteBitRate("victim");
    HalvoCoreTestPeer::SetServer(core, 0, "srv", 80, "tok");
    // Under bitrate/srv, the last id would lead up two folders to victim2 in the data folder.
    // Reading must answer 3 and deleting must leave that file alone. The read comes first in each
    // round, before a sample for the id is put in memory.
    for (const char* bad : {"", "/", "\\", "..", "../../victim2"}) {
        EXPECT_EQ(core.ReadBitRate(bad, 0, cycle, samples), 3) << bad;
        core.DeleteBitRate(bad);
        core.AddSpeedSample(bad, 1);
        core.SaveBitRate(bad);  // no file; the samples stay in memory
    }
    EXPECT_TRUE(QFile::exists(data_.appDataPath() + "/bitrate/victim"));
    EXPECT_TRUE(QFile::exists(data_.appDataPath() + "/victim2"));
}

TEST_F(Core, DeleteBitRateRemovesEntryAndFile)
{
    HalvoCore core(kKey, 1);
    HalvoCoreTestPeer::SetServer(core, 0, "srv", 80, "tok");
    core.AddSpeedSample("t", 1);
    core.SaveBitRate("t");
    // After the save, this second sample puts the task in memory again, so it now exists in both
    // places. Deleting only one of them would let the read below succeed from the other.
    core.AddSpeedSample("t", 2);
    core.DeleteBitRate("t");
    int cycle = 0;
    QList<int> samples;
    EXPECT_EQ(core.ReadBitRate("t", 0, cycle, samples), 3);
    core.AddSpeedSample("u", 1);
    // u was never saved, so clearing the memory leaves nothing to read.
    core.ClearSpeedSamples();
    EXPECT_EQ(core.ReadBitRate("u", 0, cycle, samples), 3);
}

}  // namespace
