// The transfer gates end to end, driven the way the web page drives them:
// over the local HTTPS API of a real HalvoHttpd with the real core and
// gate operations, against the library stand-in and the development
// server, with the overlay companion program started by the gates
// themselves. A receiver (a second core of another user of the same
// server) downloads what the gate sent. One road, in the order a user
// meets it: create, drop, a session close while the first package waits,
// the next session's upload, stop, a session without the gate started,
// start, delete.
#include "api_test_support.h"

#include "GateFiles.h"
#include "HGateWorkThread.h"
#include "../core/live_session.h"
#include "halvokit/halvokit_control.h"
#include "platform/overlay_icons.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QUrl>

#include <gtest/gtest.h>

#include <limits>

#ifndef COMPANION_PATH
#define COMPANION_PATH ""
#endif
#ifndef GATE_E2E_BIG_MIB
#define GATE_E2E_BIG_MIB 50
#endif

namespace {

constexpr int kSmallFiles = 2500;
constexpr int kMsgRegister = 1, kMsgWaiting = 16, kMsgSending = 48, kMsgSuccess = 80;

// What the user drops into the gate: a sub-folder with a nested one, an
// empty folder, many small files and one big file.
void MakeDrop(const QString& root)
{
    QRandomGenerator rng(0x5eed);
    const auto bytes = [&rng](int n) {
        QByteArray out(n, Qt::Uninitialized);
        for (char& c : out)
            c = char(rng.bounded(256));
        return out;
    };
    WriteFile(root + "/album/cover.txt", "the album's cover\n");
    WriteFile(root + "/album/tracks/01.dat", bytes(7000));
    QDir().mkpath(root + "/empty");
    for (int i = 0; i < kSmallFiles; ++i)
        WriteFile(QStringLiteral("%1/note-%2.txt").arg(root).arg(i, 4, 10, QLatin1Char('0')), bytes(1 + i % 3000));
    QFile big(root + "/big.bin");
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    for (int mib = 0; mib < GATE_E2E_BIG_MIB; ++mib)
        big.write(bytes(1 << 20));
}

// Moves every entry of from into to (a drop: each appears at once).
void Drop(const QString& from, const QString& to)
{
    for (const QString& name : QDir(from).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
        ASSERT_TRUE(QFile::rename(from + "/" + name, to + "/" + name)) << name.toStdString();
}

// Files below root, relative ("album/cover.txt").
QStringList FilesBelow(const QString& root)
{
    QStringList out;
    for (const auto& [rel, what] : Snapshot(root)) {
        if (what != "<dir>")
            out << rel.mid(1);
    }
    return out;
}

// The overlay requests the companion served, from its log: path -> types.
QHash<QString, QSet<int>> CompanionRequests(const QString& log)
{
    QHash<QString, QSet<int>> out;
    for (const QByteArray& line : ReadFile(log).split('\n')) {
        // "request <port id> <answer> <payload>"
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() < 4 || parts[0] != "request" || parts[2] != "0")
            continue;
        const QByteArray payload = line.mid(parts[0].size() + parts[1].size() + parts[2].size() + 3);
        const QJsonObject o = QJsonDocument::fromJson(payload).object();
        out[o.value("path").toString()].insert(o.value("type").toInt());
    }
    return out;
}

class GatesEndToEnd : public ::testing::Test {
protected:
    static GateWorkOptions Options(const QString& companionLog)
    {
        GateWorkOptions o = TestGateOptions();
        // The gates start the real companion themselves (with a log of what
        // it was asked) and end it the program's way.
        o.overlayTimings.companionStartMs = 10000;
        o.overlayHooks.quit = nullptr;
        o.overlayHooks.start = [companionLog] {
            qint64 pid = 0;
            return QProcess::startDetached(QStringLiteral(COMPANION_PATH), {QStringLiteral("--log"), companionLog},
                                           QString(), &pid)
                       ? pid
                       : qint64(-1);
        };
        return o;
    }

    void SetUp() override
    {
        if (std::string(COMPANION_PATH).empty())
            GTEST_SKIP() << "the companion program is not part of this build";
        vbplatform::setOverlayProgramDirForTests(QFileInfo(QStringLiteral(COMPANION_PATH)).absolutePath().toStdString());
        FileAutoOverlayIcon::ResetSenderForTests();
        ApiEnvOptions options;
        options.withPortal = true;
        options.gates = Options(companionLog);
        env = std::make_unique<ApiEnv>(options);
        ASSERT_TRUE(env->ok());
        page = env->Page();
        gate = work.path() + "/Drop box";
        staging = work.path() + "/staging";
        expected = work.path() + "/expected";
    }
    void TearDown() override
    {
        hlvc_ctl_reset();
        if (receiver)
            receiver->CloseActiveApp(0);
        receiver.reset();
        page.reset();
        env.reset();
        FileAutoOverlayIcon::ResetSenderForTests();
        vbplatform::setOverlayProgramDirForTests(std::string());
    }

    QJsonObject Call(const std::string& method, const std::string& route, const QJsonObject& body = {})
    {
        return page->Request(method, Api(route), method == "GET" ? "" : Json(body)).json();
    }
    int Op(const std::string& route, const QJsonObject& body)
    {
        return Call("POST", route, body).value("error").toInt(-1);
    }
    // Serves events and keeps both sessions alive until done() holds: a
    // core closes a session that has had no keep-alive for 120 s, which a
    // sanitizer build on a busy machine takes to send and receive the drop.
    bool Until(const std::function<bool()>& done, int timeoutMs = 60000)
    {
        QElapsedTimer keepAlive;
        keepAlive.start();
        return PumpUntil([&] {
            if (keepAlive.elapsed() > 1000) {
                page->Post(Api("keepalive"), "");
                if (receiver) {
                    QList<PackageEvent> packages;
                    QList<TaskEvent> tasks;
                    QList<RealTimeTask> live;
                    receiver->KeepAlive(packages, tasks, live);
                }
                keepAlive.restart();
            }
            return done();
        }, timeoutMs);
    }
    // For a road of many files, each of which takes its own time (tens of
    // milliseconds in a sanitizer build on a busy machine): waits until
    // count() reaches expected, and fails only when the count has stood
    // still for stallMs, however long the whole road takes.
    bool UntilAll(const std::function<int()>& count, int expected, int stallMs = 60000)
    {
        int last = -1;
        QElapsedTimer still;
        still.start();
        Until([&] {
            const int n = count();
            if (n != last) {
                last = n;
                still.restart();
            }
            return n >= expected || still.elapsed() > stallMs;
        }, std::numeric_limits<int>::max());
        return last >= expected;
    }
    // The gate list, once the gate side has loaded the new session's gates
    // (it answers 1 until then: the gates load on their own thread, after
    // the old session's teardown).
    QJsonArray GatesOnceLoaded()
    {
        QJsonObject list;
        Until([&] { return (list = Call("GET", "tg-list")).value("error").toInt(-1) != 1; });
        EXPECT_EQ(0, list.value("error").toInt(-1));
        return list.value("tglist").toArray();
    }
    QJsonArray Tasks(const char* query)
    {
        return Call("GET", std::string("task-list?") + query).value("tasks").toArray();
    }
    // Upload tasks of the gate, unfinished or finished; files counts the
    // entries they carry.
    int GateTasks(bool finished, int* files = nullptr)
    {
        int n = 0;
        for (const QJsonValue& v : Tasks(finished ? "taskFinish=1&taskType=all&pageNum=0&pageSize=0"
                                                  : "taskType=upload&pageNum=0&pageSize=0")) {
            const QJsonObject t = v.toObject();
            if (t.value("tgPath").toString() != gate)
                continue;
            ++n;
            if (files != nullptr)
                *files += t.value("fileNum").toInt();
        }
        return n;
    }

    TempFolder work;
    TempFolder received;
    QString companionLog = work.file("companion.log");
    QString gate, staging, expected;
    std::unique_ptr<ApiEnv> env;
    std::unique_ptr<ApiClient> page;
    std::unique_ptr<HalvoCore> receiver;
};

}  // namespace

TEST_F(GatesEndToEnd, DroppedFilesAreSentReceivedAndMovedToSent)
{
    // The receiver's session: new packages of the sender are downloaded
    // by themselves.
    receiver = ApiEnv::NewCore(received.path());
    receiver->SetIsSubDirAccount(false);
    receiver->SetIsSubDirWorkspace(false);
    receiver->SetIsSubDirSender(false);
    QString version, key;
    int running = 0;
    ASSERT_EQ(0, receiver->ActiveApp(0, "127.0.0.1", env->server().port(), "tok-2", 0, 0, version, key, running));

    // The page: activate; uploads wait for the plan until the page lets
    // them go; a started gate that moves sent files to "Sent".
    ASSERT_EQ(0, env->Activate(*page, "tok-1").value("error").toInt(-1));
    EXPECT_TRUE(GatesOnceLoaded().isEmpty());
    EXPECT_EQ(0, Op("options", {{"maxUploadConcurrentNum", 2}, {"uploadPlanMode", 1}}));
    const QJsonObject made = Call("POST", "tg", {{"tgPath", gate}, {"tgName", "Drop box"}, {"ownerID", "u1"},
                                                 {"receiverIDs", QJsonArray{"u2"}}, {"uploadedOption", 2},
                                                 {"start", 1}});
    ASSERT_EQ(0, made.value("error").toInt(-1)) << Json(made);
    EXPECT_EQ(gate, made.value("tgPath").toString());
    EXPECT_EQ(1, made.value("enable").toInt());
    EXPECT_EQ(2, made.value("uploadedOption").toInt());
    EXPECT_TRUE(QFileInfo(gate + "/.tg/tgbase.dat").isFile());

    // The drop. Once its first package waits, the session closes; the next
    // one reloads the gate, shows the waiting files and sends everything.
    ASSERT_NO_FATAL_FAILURE(MakeDrop(expected));
    ASSERT_NO_FATAL_FAILURE(MakeDrop(staging));
    const QStringList files = FilesBelow(expected);
    ASSERT_EQ(kSmallFiles + 3, files.size());
    Drop(staging, gate);
    ASSERT_TRUE(Until([&] { return GateTasks(false) > 0; })) << "the first package of the drop";
    ASSERT_EQ(0, Op("close-active", {}));
    ASSERT_EQ(0, env->Activate(*page, "tok-1").value("error").toInt(-1));
    const QJsonArray reloaded = GatesOnceLoaded();
    ASSERT_EQ(1, reloaded.size());
    EXPECT_EQ(gate, reloaded[0].toObject().value("tgPath").toString());
    EXPECT_EQ(1, reloaded[0].toObject().value("enable").toInt());
    EXPECT_EQ(0, Op("options", {{"uploadPlanMode", 0}}));

    // Everything is sent, and the originals wait under "Sent" with their
    // sub-paths; the gate keeps only its own folders.
    ASSERT_TRUE(UntilAll([&] { return int(FilesBelow(gate + "/Sent").size()); }, files.size()))
        << FilesBelow(gate + "/Sent").size() << " of " << files.size() << " in Sent; still in the gate: "
        << QDir(gate).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).mid(0, 10).join(", ").toStdString();
    // Every entry went in exactly one package: the files and the empty folder.
    int sentEntries = 0;
    EXPECT_TRUE(Until([&] {
        sentEntries = 0;
        return GateTasks(false) == 0 && GateTasks(true, &sentEntries) > 0 && sentEntries == files.size() + 1;
    })) << sentEntries << " entries in finished tasks";
    const int tasksBeforeStop = GateTasks(true);
    // A file the gate moved into "Sent" never came back as a waiting file
    // (which the next pass would report removed).
    QByteArray gateLog;
    for (const QFileInfo& day : QDir(GateLogDir(gate)).entryInfoList(QDir::Files))
        gateLog += ReadFile(day.absoluteFilePath());
    EXPECT_GT(gateLog.count("[FileAutoSync] new file:"), 0);
    EXPECT_EQ(gateLog.count("[FileAutoSync] file is removed:"), 0);
    EXPECT_EQ("", CompareTrees(expected, gate + "/Sent").toStdString());
    EXPECT_EQ((QStringList{".tg", "Sent"}),
              QDir(gate).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));

    // The receiver has the same tree, byte for byte.
    EXPECT_TRUE(UntilAll([&] { return int(FilesBelow(received.path()).size()); }, files.size()))
        << FilesBelow(received.path()).size() << " of " << files.size() << " received";
    EXPECT_TRUE(Until([&] { return CompareTrees(expected, received.path()).isEmpty(); }))
        << CompareTrees(expected, received.path()).toStdString();

    // The companion was told about all of it: the gate registered, each
    // file sending and then sent; the files still waiting at the close
    // were shown waiting when the next session restored the icons.
    const QHash<QString, QSet<int>> shown = CompanionRequests(companionLog);
    EXPECT_TRUE(shown.value(gate).contains(kMsgRegister));
    int waiting = 0;
    for (const QString& f : files) {
        const QSet<int> types = shown.value(gate + "/" + f);
        EXPECT_TRUE(types.contains(kMsgSending) && types.contains(kMsgSuccess)) << f.toStdString();
        waiting += types.contains(kMsgWaiting);
    }
    EXPECT_GT(waiting, 0);

    // Stopped, the gate packages nothing new, also after a new session;
    // started again, it sends what came meanwhile.
    ASSERT_EQ(0, Op("stop-tg", {{"tgPath", gate}}));
    EXPECT_EQ(150, Op("stop-tg", {{"tgPath", gate}}));
    WriteFile(gate + "/late.txt", "came after the stop");
    Until([] { return false; }, 1500);  // many sync cycles and rescans
    EXPECT_TRUE(QFileInfo::exists(gate + "/late.txt"));
    EXPECT_EQ(tasksBeforeStop, GateTasks(true) + GateTasks(false));
    ASSERT_EQ(0, Op("close-active", {}));
    ASSERT_EQ(0, env->Activate(*page, "tok-1").value("error").toInt(-1));
    EXPECT_EQ(1, GatesOnceLoaded().size());
    const QJsonObject stopped = Call("GET", "tg?tgPath=" + QUrl::toPercentEncoding(gate).toStdString());
    ASSERT_EQ(0, stopped.value("error").toInt(-1)) << Json(stopped);
    EXPECT_EQ(0, stopped.value("enable").toInt(-1));
    EXPECT_EQ(QJsonArray{"u2"}, stopped.value("receiverIDs").toArray());
    Until([] { return false; }, 1000);
    EXPECT_TRUE(QFileInfo::exists(gate + "/late.txt"));
    ASSERT_EQ(0, Op("start-tg", {{"tgPath", gate}}));
    EXPECT_TRUE(Until([&] { return QFileInfo::exists(gate + "/Sent/late.txt"); }));
    EXPECT_TRUE(Until([&] { return ReadFile(received.file("late.txt")) == "came after the stop"; }));

    // Deleting the gate takes its ".tg" folder and nothing else.
    std::map<QString, QString> before = Snapshot(gate);
    ASSERT_EQ(0, Op("delete-tg", {{"tgPath", gate}}));
    for (auto it = before.begin(); it != before.end();)
        it = (it->first == "/.tg" || it->first.startsWith("/.tg/")) ? before.erase(it) : std::next(it);
    EXPECT_EQ(before, Snapshot(gate));
    EXPECT_FALSE(QFileInfo::exists(gate + "/.tg"));
    EXPECT_TRUE(Call("GET", "tg-list").value("tglist").toArray().isEmpty());
}
