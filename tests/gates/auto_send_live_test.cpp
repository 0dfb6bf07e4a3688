// One real pass: a gate's files become a package on the development server
// through the library stand-in, and an upload task of the core.
#include "FileAutoSend.h"

#include <QDate>
#include <QDir>

#include <gtest/gtest.h>

#include "AutoSendTestSupport.h"
#include "DataManager.h"
#include "GateFiles.h"
#include "GateLog.h"
#include "GateTestSupport.h"
#include "HalvoCoreSendLink.h"
#include "TGFileDao.h"
#include "../core/live_session.h"

namespace {

TEST(AutoSendLive, GateFilesBecomeAPackageAndAnUploadTask)
{
    LiveServer server;
    ASSERT_TRUE(server.ok());
    LiveUser user(server, "ua", "alice");
    ASSERT_EQ(0, user.activation());

    TestDir root;
    const QString g = root.path() + "/Gate";
    QDir().mkpath(GateConfigDir(g));
    WriteFile(g + "/top.txt", "top");
    WriteFile(g + "/Sub/s.txt", "sub file");
    MakeDir(g + "/Sub/empty");

    DataManager dm(&user.core());
    TGBase b;
    b.tgPath = g;
    b.tgName = "Gate";
    b.ownerID = "ua";
    b.pkgSize = 524288000ULL;
    ASSERT_TRUE(dm.AppendDispatchGate(b, TG_UPLOADED_KEEP, 1));
    QList<QFileInfo> entries;
    GetFilesInDir(g, 0, false, entries);
    bool again = false;
    ASSERT_EQ(3, dm.FindAndAddNewDispatchFile(g, entries, &again).size());

    QList<TGFile*> rows;
    {
        FileAutoSend sender(&dm);  // the registry's core, default timing
        emit dm.req_autoSendFirstPackage();
        ASSERT_TRUE(WaitFor([&] {
            qDeleteAll(rows);
            rows.clear();
            TGFileDao(GateFileDbPath(g)).SearchTGFile(&rows);
            return rows.size() == 3 && !rows.first()->taskID.isEmpty();
        }, 30000));
    }
    const QString taskId = rows.first()->taskID;
    const QString pkgId = rows.first()->pkgID;
    for (const TGFile* r : rows) {
        EXPECT_EQ(taskId, r->taskID);
        EXPECT_EQ(pkgId, r->pkgID);
        EXPECT_FALSE(r->fileID.isEmpty()) << r->tgfpath_Abs.toStdString();
    }
    qDeleteAll(rows);

    RealTimeTask task;
    EXPECT_TRUE(WaitFor([&] { return user.core().GetUploadTask(taskId, task) == 0 && task.tgPath == g; }, 10000));
    EXPECT_EQ(pkgId, task.pkgID);
    EXPECT_EQ("top.txt", task.title);
    std::vector<FileStat_t> files;
    ASSERT_EQ(0, user.core().GetUploadPackageFiles(pkgId, files));
    EXPECT_EQ(3u, files.size());
    EXPECT_TRUE(dm.GetDispatchLiveFiles(g).isEmpty());
    const QString log = QString::fromUtf8(ReadFile(GateLogFilePath(g, QDate::currentDate())));
    EXPECT_TRUE(log.contains("[FileAutoSend] [new task] task_id:" + taskId)) << log.toStdString();
}

} // namespace
