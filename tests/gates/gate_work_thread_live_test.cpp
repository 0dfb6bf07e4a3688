// The gate thread on a live session: the core's own activation and close
// (development server, library stand-in) build and tear down the gate
// machinery, and a close that comes while the sender works on the gate's
// first package neither hangs nor crashes.
#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <chrono>

#include "DataManager.h"
#include "GateFiles.h"
#include "GateTestSupport.h"
#include "HGateWorkThread.h"
#include "TGBaseFile.h"
#include "TGFileDao.h"
#include "TGRecordDao.h"
#include "../core/live_session.h"

namespace {

TEST(GateWorkLive, TheCoresSessionBuildsAndTearsDownTheGates)
{
    LiveServer server;
    ASSERT_TRUE(server.ok());
    LiveUser user(server, "ug", "gina");
    ASSERT_EQ(0, user.activation());

    TestDir root;
    const QString gate = root.path() + "/Gate";
    MakeDir(gate);
    TGBase b;
    b.tgPath = gate;
    b.tgName = "Gate";
    b.ownerID = "ug";
    b.pkgSize = 524288000ULL;
    ASSERT_EQ(CreateTGBaseFile(gate, b), TGBaseCreateResult::Created);
    QDir().mkpath(QFileInfo(DataManager::RecordStorePath("ug")).absolutePath());
    {
        TGRecordDao store(DataManager::RecordStorePath("ug"));
        TGRecord r;
        r.tgID = "g1";
        r.tgPath = gate;
        r.ownerID = "ug";
        r.buildTime = 1;
        r.enable = 1;
        ASSERT_TRUE(store.InsertTGRecord(&r));
    }
    WriteFile(gate + "/waiting.txt", "came while no session was active");

    GateWorkOptions options;
    options.overlayTimings = {500, 100, 50, 100};
    options.overlayHooks.start = [] { return qint64(-1); };
    options.overlayHooks.quit = [](qint64, int) {};
    options.syncCycleMs = 20;
    HGateWorkThread work(&user.core(), options);

    // Closed and activated again by the core: the signals are its own.
    EXPECT_EQ(0, user.core().CloseActiveApp(0));
    QString version, key;
    int running = 0;
    ASSERT_EQ(0, user.core().ActiveApp(0, "127.0.0.1", server.port(), "tok-ug", 0, 0, version, key, running));
    ASSERT_TRUE(work.WaitSessionWork(10000));
    EXPECT_TRUE(work.IsActive());

    // The activation's scan packages the waiting file; close as soon as the
    // sender has begun on it.
    ASSERT_TRUE(WaitFor([&] {
        QList<TGFile*> rows;
        TGFileDao(GateFileDbPath(gate)).SearchTGFile(&rows);
        const bool begun = !rows.isEmpty();
        DeleteRecords(rows);
        return begun;
    }, 20000));
    const auto closed = std::chrono::steady_clock::now();
    user.core().CloseActiveApp(19);
    EXPECT_TRUE(work.WaitSessionWork(20000)) << "the shell's exit wait";
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(20));
    EXPECT_FALSE(work.IsActive());
    EXPECT_TRUE(QFileInfo::exists(gate + "/waiting.txt"));

    // And once more, for the destructor of the live object.
    ASSERT_EQ(0, user.core().ActiveApp(0, "127.0.0.1", server.port(), "tok-ug", 0, 0, version, key, running));
    ASSERT_TRUE(work.WaitSessionWork(10000));
    EXPECT_TRUE(work.IsActive());
}

}  // namespace
