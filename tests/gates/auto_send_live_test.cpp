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

// A live session, and a gate of its registry with three waiting entries.
class AutoSendLive : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.ok());
        ASSERT_EQ(0, user.activation());
        QDir().mkpath(GateConfigDir(g));
        WriteFile(g + "/top.txt", "top");
        WriteFile(g + "/Sub/s.txt", "sub file");
        MakeDir(g + "/Sub/empty");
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
    }
    // Asks the running sender for a package and waits until the gate's
    // three rows have their task; rows then holds them (the caller frees
    // them).
    bool RequestAndWaitForTaskRows(QList<TGFile*>& rows)
    {
        emit dm.req_autoSendFirstPackage();
        return WaitFor([&] {
            qDeleteAll(rows);
            rows.clear();
            TGFileDao(GateFileDbPath(g)).SearchTGFile(&rows);
            return rows.size() == 3 && !rows.first()->taskID.isEmpty();
        }, 30000);
    }

    LiveServer server;
    LiveUser user{server, "ua", "alice"};
    TestDir root;
    const QString g = root.path() + "/Gate";
    DataManager dm{&user.core()};
};

TEST_F(AutoSendLive, GateFilesBecomeAPackageAndAnUploadTask)
{
    QList<TGFile*> rows;
    {
        FileAutoSend sender(&dm);  // the registry's core, default timing
        ASSERT_TRUE(RequestAndWaitForTaskRows(rows));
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

// The real core over the development server, whose answer to the file
// list of a task creation is scripted to fail (an empty page of a package
// of files) for the first k task creations.
class FailingTaskLink : public AutoSendCoreLink {
public:
    FailingTaskLink(HalvoCore* core, velbrook::devserver::DevServer& server, int failures)
        : m_real(core), m_server(server), m_failures(failures)
    {
    }
    int CreatePackagePortalV3(const QString& projectId, const QString& title, const QString& notes,
                              const QList<QString>& receiverIds, const QList<PortalFile*>& files,
                              const QList<PortalFile*>& folders, QString& pkgId) override
    {
        const int r = m_real.CreatePackagePortalV3(projectId, title, notes, receiverIds, files, folders, pkgId);
        if (r == 0)
            packages.append(pkgId);
        return r;
    }
    int GetUploadPackageFiles(const QString& pkgId, std::vector<FileStat_t>& files) override
    {
        return m_real.GetUploadPackageFiles(pkgId, files);
    }
    int CreateUploadTask(const QString& tgPath, const QString& pkgId, int start, RealTimeTask& task) override
    {
        if (m_failures-- > 0) {
            velbrook::devserver::Rule emptyPage =
                velbrook::devserver::Rule::fixed(200, R"({"errno":0,"total_num":3,"files":[]})");
            emptyPage.times = 1;
            m_server.script("GET", "/halvo/api/v1/packages/" + pkgId.toStdString() + "/files", emptyPage);
        }
        const int r = m_real.CreateUploadTask(tgPath, pkgId, start, task);
        results.append(r);
        return r;
    }
    // Written on the sender's thread, read once it has ended.
    QStringList packages;
    QList<int> results;

private:
    HalvoCoreSendLink m_real;
    velbrook::devserver::DevServer& m_server;
    int m_failures;
};

TEST_F(AutoSendLive, FailedTaskCreationsOfTheServerMakeOnePackage)
{
    constexpr int kFailures = 3;
    auto link = std::make_shared<FailingTaskLink>(&user.core(), server.server(), kFailures);
    AutoSendTiming timing;
    timing.sendPauseMs = 20;
    QList<TGFile*> rows;
    {
        FileAutoSend sender(&dm, link, timing);
        ASSERT_TRUE(RequestAndWaitForTaskRows(rows));
    }
    EXPECT_EQ(1, link->packages.size()) << "not one package per try";
    ASSERT_EQ(kFailures + 1, link->results.size());
    for (int i = 0; i < kFailures; ++i)
        EXPECT_NE(0, link->results[i]);
    EXPECT_EQ(0, link->results.last());
    RealTimeTask task;
    EXPECT_EQ(0, user.core().GetUploadTask(rows.first()->taskID, task));
    EXPECT_EQ(link->packages.value(0), task.pkgID);
    for (const TGFile* r : rows)
        EXPECT_EQ(link->packages.value(0), r->pkgID);
    qDeleteAll(rows);
    const QString log = QString::fromUtf8(ReadFile(GateLogFilePath(g, QDate::currentDate())));
    EXPECT_EQ(kFailures, log.count("[FileAutoSend] Create new task for package:" + link->packages.value(0)));
}

} // namespace
