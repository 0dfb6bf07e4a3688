// The web page's whole road over HTTPS against the real transfer core, the
// library stand-in and the development server: activate, choose files,
// build a package with its upload task, steer and follow it through
// keep-alive until it is uploaded, download it as a receiver, delete,
// settings, close.
#include "api_test_support.h"

#include "halvokit/halvokit_control.h"
#include "platform/file_chooser.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QSet>
#include <QThread>

#include <gtest/gtest.h>

namespace {

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(env.ok());
        page = env.Page();
    }
    void TearDown() override
    {
        SetFileChooserSeam({});
        hlvc_ctl_reset();
    }

    // Polls keep-alive (collecting its task events as "event:taskId")
    // until done() holds; false after timeoutMs.
    bool KeepAliveUntil(const std::function<bool()>& done, int timeoutMs = 120000)
    {
        QElapsedTimer timer;
        timer.start();
        while (true) {
            const QJsonObject k = page->Post(Api("keepalive"), "").json();
            EXPECT_EQ(0, k.value("error").toInt(-1));
            for (const QJsonValue& e : k.value("taskEvents").toArray()) {
                const QJsonObject o = e.toObject();
                events << QString::number(o.value("event").toInt()) + ":" + o.value("taskId").toString();
            }
            for (const QJsonValue& t : k.value("tasks").toArray())
                running << t.toObject().value("taskId").toString();
            if (done())
                return true;
            if (timer.elapsed() > timeoutMs)
                return false;
            PumpUntil([] { return false; }, 50);
        }
    }

    QJsonObject FinishedList()
    {
        return page->Get(Api("task-list?taskFinish=1&taskType=all&pageNum=1&pageSize=20")).json();
    }
    bool Finished(const QString& taskId)
    {
        for (const QJsonValue& t : FinishedList().value("tasks").toArray()) {
            if (t.toObject().value("taskId").toString() == taskId)
                return t.toObject().value("taskState").toInt() == 2;
        }
        return false;
    }
    QJsonObject Task(const char* type, const QString& id)
    {
        return page->Get(Api(std::string("task?taskType=") + type + "&taskId=" + id.toStdString())).json();
    }
    QJsonObject NewPackage(const QStringList& files, const QStringList& folders, const QString& title)
    {
        const QJsonObject body{{"projectId", "prj"},
                               {"title", title},
                               {"notes", "notes"},
                               {"receiverIds", QJsonArray{"u2", 7}},
                               {"fileNames", QJsonArray::fromStringList(files)},
                               {"folderNames", QJsonArray::fromStringList(folders)},
                               {"new-task", 1}};
        return page->Post(Api("package"), Json(body)).json();
    }
    int Op(const char* route, const QJsonObject& body)
    {
        return page->Post(Api(route), Json(body)).json().value("error").toInt(-1);
    }

    ApiEnv env;
    std::unique_ptr<ApiClient> page;
    QStringList events;
    QSet<QString> running;  // tasks that keep-alive listed as transferring
};

// Paths below root by file name.
QMap<QString, QString> FilesByName(const QString& root)
{
    QMap<QString, QString> out;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        out.insert(QFileInfo(p).fileName(), p);
    }
    return out;
}

}  // namespace

TEST_F(EndToEnd, UploadSteerDownloadAndClose)
{
    // Identify the client, open the session.
    EXPECT_EQ(1, page->Get(Api("app")).json().value("appType").toInt());
    const QJsonObject a = env.Activate(*page, "tok-1");
    ASSERT_EQ(0, a.value("error").toInt(-1)) << Json(a);
    ASSERT_FALSE(page->key.empty());

    // Settings for a plain layout: no merging, no sub-folders.
    EXPECT_EQ(0, Op("options", {{"treatSmallFileType", 0}, {"subDirAccount", false},
                                {"subDirSender", false}, {"subDirWorkspace", false},
                                {"maxUploadConcurrentNum", 1}}));
    const QJsonObject options = page->Get(Api("options")).json();
    EXPECT_EQ(0, options.value("treatSmallFileType").toInt(-1));
    EXPECT_FALSE(options.value("subDirSender").toBool(true));

    // The files the user picks in the native choosers (test seam).
    const QString one = env.files() + "/one.txt";
    const QString two = env.files() + "/two.bin";
    const QString folder = env.files() + "/album";
    WriteFile(one, "first file\n");
    WriteFile(two, QByteArray(3000, 'x'));
    WriteFile(folder + "/a.txt", "in the folder");
    WriteFile(folder + "/deep/b.txt", "deeper");
    SetFileChooserSeam({[&] { return QStringList{one, two}; }, [&] { return folder; }});
    const QJsonObject chosen = page->Get(Api("choose-files")).json();
    ASSERT_EQ(0, chosen.value("error").toInt(-1));
    const QStringList files = chosen.value("selectedFiles").toVariant().toStringList();
    EXPECT_EQ((QStringList{one, two}), files);
    const QJsonObject chosenFolder = page->Get(Api("choose-folder")).json();
    EXPECT_EQ(folder, chosenFolder.value("selectedFolder").toString());
    EXPECT_EQ(R"({"number":2})", page->Post(Api("file-number"), Json({{"folders", QJsonArray{folder}}})).body);

    // Two packages, each with an upload task that waits for a start.
    const QJsonObject t1 = NewPackage(files, {folder}, "First");
    ASSERT_EQ(0, t1.value("error").toInt(-1)) << Json(t1);
    const QString task1 = t1.value("taskId").toString();
    const QString pkg1 = t1.value("packageId").toString();
    ASSERT_FALSE(task1.isEmpty());
    ASSERT_FALSE(pkg1.isEmpty());
    EXPECT_EQ(3, t1.value("taskState").toInt());
    EXPECT_EQ(4, t1.value("fileNumFile").toInt());
    EXPECT_FALSE(t1.contains("transferFlag"));
    EXPECT_FALSE(t1.contains("tgPath"));
    const QJsonObject t2 = NewPackage({one}, {}, "Second");
    ASSERT_EQ(0, t2.value("error").toInt(-1)) << Json(t2);
    const QString task2 = t2.value("taskId").toString();

    // The queue: both listed, in creation order; moved and put back.
    QJsonObject list = page->Get(Api("task-list?taskType=upload")).json();
    EXPECT_EQ(2, list.value("totalNum").toInt());
    ASSERT_TRUE(KeepAliveUntil([&] { return events.contains("1:" + task2); }));
    EXPECT_TRUE(events.contains("1:" + task1));
    const QJsonObject pkgTasks =
        page->Get(Api("pkg-tasks?taskType=upload&pkgId=" + pkg1.toStdString())).json();
    EXPECT_EQ(1, pkgTasks.value("totalNum").toInt());
    const QJsonObject fileList =
        page->Get(Api("file-list?taskType=upload&taskId=" + task1.toStdString())).json();
    EXPECT_EQ(4, fileList.value("files").toArray().size());

    // The second is stopped while it waits; the first runs slowly enough
    // to be seen transferring, meanwhile the second is moved in the queue.
    EXPECT_EQ(0, Op("stop-task", {{"taskType", "upload"}, {"taskId", task2}}));
    hlvc_ctl_pace(256, 40);
    EXPECT_EQ(0, Op("start-task", {{"taskType", "upload"}, {"taskId", task1}}));
    ASSERT_TRUE(KeepAliveUntil([&] { return events.contains("6:" + task1); }))
        << events.join(" ").toStdString();
    EXPECT_EQ(0, Op("move-task", {{"taskType", "upload"}, {"taskId", task2}, {"operation", "up"}}));
    ASSERT_TRUE(KeepAliveUntil([&] { return events.contains("4:" + task2); }))
        << events.join(" ").toStdString();
    EXPECT_EQ(0, Op("set-task-index", {{"taskType", "upload"}, {"taskId", task2}, {"index", 1}}));
    hlvc_ctl_pace(0, 0);
    // (A move may already have set it going; then it is no longer queued.)
    const int started = Op("start-task", {{"taskType", "upload"}, {"taskId", task2}});
    EXPECT_TRUE(started == 0 || started == 6) << started;
    ASSERT_TRUE(KeepAliveUntil([&] { return Finished(task1) && Finished(task2); }))
        << events.join(" ").toStdString();
    // The finish event reaches the queue through the GUI thread, possibly
    // after the task already reads as finished.
    EXPECT_TRUE(KeepAliveUntil([&] { return events.contains("9:" + task1); }))
        << events.join(" ").toStdString();
    EXPECT_EQ(0, page->Get(Api("task-list?taskType=upload")).json().value("totalNum").toInt(-1));
    const QJsonObject done = Task("upload", task1);
    EXPECT_EQ(2, done.value("taskState").toInt());
    EXPECT_DOUBLE_EQ(100.0, done.value("transfer").toObject().value("percent").toDouble());

    // The receiver: another session downloads the first package.
    EXPECT_EQ(0, page->Post(Api("close-active"), "").json().value("error").toInt(-1));
    const QJsonObject b = env.Activate(*page, "tok-2");
    ASSERT_EQ(0, b.value("error").toInt(-1)) << Json(b);
    EXPECT_EQ(0, Op("options", {{"subDirAccount", false}, {"subDirSender", false},
                                {"subDirWorkspace", false}}));
    const QJsonObject d = page->Post(Api("task"), Json({{"taskType", "download"}, {"pkgId", pkg1},
                                                         {"fileIds", QJsonArray{"ignored"}},
                                                         {"start", 1}}))
                              .json();
    ASSERT_EQ(0, d.value("error").toInt(-1)) << Json(d);
    const QString down = d.value("taskId").toString();
    EXPECT_EQ(1, d.value("taskType").toInt());
    EXPECT_EQ(3, d.value("taskState").toInt());
    ASSERT_TRUE(KeepAliveUntil([&] { return Finished(down); }))
        << events.join(" ").toStdString()
        << page->Get(Api("file-list?taskType=download&taskId=" + down.toStdString())).body
        << Json(Task("download", down));
    const QMap<QString, QString> got = FilesByName(env.downloads());
    ASSERT_TRUE(got.contains("one.txt") && got.contains("two.bin") && got.contains("a.txt") &&
                got.contains("b.txt"))
        << QStringList(got.keys()).join(",").toStdString();
    EXPECT_EQ(ReadFile(one), ReadFile(got["one.txt"]));
    EXPECT_EQ(ReadFile(two), ReadFile(got["two.bin"]));
    EXPECT_EQ(ReadFile(folder + "/deep/b.txt"), ReadFile(got["b.txt"]));

    // Delete the finished download task: gone from the lists.
    EXPECT_EQ(0, Op("delete-tasks", {{"taskType", "download"}, {"taskIds", QJsonArray{down}}}));
    ASSERT_TRUE(KeepAliveUntil([&] { return events.contains("258:" + down); }));
    EXPECT_FALSE(Finished(down));
    EXPECT_EQ(3, Task("download", down).value("error").toInt(-1));

    // Settings written through the API are read back.
    EXPECT_EQ(0, Op("options", {{"maxDownloadConcurrentNum", 3}, {"maxUploadBitrate", 5000000000.0}}));
    const QJsonObject after = page->Get(Api("options")).json();
    EXPECT_EQ(3, after.value("maxDownloadConcurrentNum").toInt());
    EXPECT_DOUBLE_EQ(5000000000.0, after.value("maxUploadBitrate").toDouble());

    // Close: the key still passes, the core answers for a closed session.
    EXPECT_EQ(R"({"error":0})", page->Post(Api("close-active"), "").body);
    EXPECT_EQ(1, page->Post(Api("keepalive"), "").json().value("error").toInt(-1));
    EXPECT_EQ(1, page->Get(Api("task-list?taskType=upload")).json().value("error").toInt(-1));
}

TEST_F(EndToEnd, AnUploadOfAPackageWithoutServerFilesAnswersAnError)
{
    ASSERT_EQ(0, env.Activate(*page, "tok-1").value("error").toInt(-1));
    velbrook::devserver::Package p;
    p.id = "pk-empty-1";
    p.projectId = "prj";
    p.title = "Empty";
    p.sender = "u1";
    ASSERT_TRUE(env.server().addPackage(p));
    const QJsonObject t =
        page->Post(Api("task"), Json({{"taskType", "upload"}, {"pkgId", "pk-empty-1"}, {"start", 1}}))
            .json();
    EXPECT_NE(0, t.value("error").toInt(0)) << Json(t);
    EXPECT_TRUE(t.value("taskId").toString().isEmpty());
    EXPECT_EQ(0, page->Get(Api("task-list?taskType=upload")).json().value("totalNum").toInt(-1));
}

// Stop and start from the page resume every unfinished file: the file that
// was moving when the stop came is sent again from where it stopped, also
// when the start arrives before the library confirmed the stop.
TEST_F(EndToEnd, StopMidFileThenStartFinishesWithTheSameBytes)
{
    ASSERT_EQ(0, env.Activate(*page, "tok-1").value("error").toInt(-1));
    EXPECT_EQ(0, Op("options", {{"treatSmallFileType", 0}, {"subDirAccount", false},
                                {"subDirSender", false}, {"subDirWorkspace", false}}));
    QByteArray bytes(512 * 1024, Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
    const QString big = env.files() + "/big.bin";
    const QString small = env.files() + "/small.txt";
    WriteFile(big, bytes);
    WriteFile(small, "after the big one\n");
    const QJsonObject t = NewPackage({big, small}, {}, "Paced");
    ASSERT_EQ(0, t.value("error").toInt(-1)) << Json(t);
    const QString up = t.value("taskId").toString();
    const QString pkg = t.value("packageId").toString();

    // Upload: stopped mid-file, the library confirms, then started again.
    // Paced to 10 s, so the stop surely comes before the end.
    hlvc_ctl_pace(1024, 20);
    EXPECT_EQ(0, Op("start-task", {{"taskType", "upload"}, {"taskId", up}}));
    ASSERT_TRUE(KeepAliveUntil([&] { return events.contains("6:" + up); })) << events.join(" ").toStdString();
    EXPECT_EQ(0, Op("stop-task", {{"taskType", "upload"}, {"taskId", up}}));
    ASSERT_TRUE(KeepAliveUntil([&] { return events.contains("7:" + up); })) << events.join(" ").toStdString();
    EXPECT_FALSE(Finished(up));
    hlvc_ctl_pace(0, 0);
    EXPECT_EQ(0, Op("start-task", {{"taskType", "upload"}, {"taskId", up}}));
    ASSERT_TRUE(KeepAliveUntil([&] { return Finished(up); }))
        << events.join(" ").toStdString()
        << page->Get(Api("file-list?taskType=upload&taskId=" + up.toStdString())).body;

    // Download: stopped mid-file and started at once, before the stop is
    // confirmed (or just after).
    EXPECT_EQ(0, page->Post(Api("close-active"), "").json().value("error").toInt(-1));
    ASSERT_EQ(0, env.Activate(*page, "tok-2").value("error").toInt(-1));
    EXPECT_EQ(0, Op("options", {{"subDirAccount", false}, {"subDirSender", false},
                                {"subDirWorkspace", false}}));
    hlvc_ctl_pace(1024, 20);
    const QJsonObject d =
        page->Post(Api("task"), Json({{"taskType", "download"}, {"pkgId", pkg}, {"start", 1}})).json();
    ASSERT_EQ(0, d.value("error").toInt(-1)) << Json(d);
    const QString down = d.value("taskId").toString();
    ASSERT_TRUE(KeepAliveUntil([&] { return events.contains("262:" + down); }))
        << events.join(" ").toStdString();
    EXPECT_EQ(0, Op("stop-task", {{"taskType", "download"}, {"taskId", down}}));
    EXPECT_EQ(0, Op("start-task", {{"taskType", "download"}, {"taskId", down}}));
    hlvc_ctl_pace(0, 0);
    ASSERT_TRUE(KeepAliveUntil([&] { return Finished(down); }))
        << events.join(" ").toStdString()
        << page->Get(Api("file-list?taskType=download&taskId=" + down.toStdString())).body;
    const QMap<QString, QString> got = FilesByName(env.downloads());
    ASSERT_TRUE(got.contains("big.bin") && got.contains("small.txt"))
        << QStringList(got.keys()).join(",").toStdString();
    EXPECT_TRUE(ReadFile(got["big.bin"]) == bytes);
    EXPECT_EQ(ReadFile(small), ReadFile(got["small.txt"]));
}
