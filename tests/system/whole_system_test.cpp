// The whole system as its users run it: the development server (REST API
// over HTTPS, its page over plain HTTP) and two velbrook-client programs,
// each on an X display of its own with a demo profile of its own, each
// showing the page, which activates its user. The sender's client is driven
// through its local API with the page's own session; the receiver's client
// downloads by itself. Then it is broken: the server stops and starts again
// on the same ports and store during the transfer, and the receiver's
// client is killed during its download and started again.
#include "../core/compare_trees.h"
#include "../httpd/api_test_support.h"
#include "client_process.h"
#include "devserver/dev_server.h"
#include "screenshot.h"
#include "xvfb_display.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QRandomGenerator>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>

namespace {

using velbrook::devserver::DevServer;
using velbrook::devserver::Options;

const qint64 kBigFileBytes = 50ll * 1024 * 1024;
const int kSmallFiles = 199;
// Both directions are held to about 4 s for the big file, so the breaks
// below land in the middle of a transfer.
const qint64 kBitsPerSecond = 100ll * 1000 * 1000;

// One user's client: its display, its demo profile and its program.
class DemoClient {
public:
    DemoClient(QString account, QString userId, std::string token, QString profile)
        : m_account(std::move(account)), m_userId(std::move(userId)), m_token(std::move(token)),
          m_profile(std::move(profile))
    {
    }
    ~DemoClient()
    {
        // What the program said last, for a failure seen only in CI.
        if (::testing::Test::HasFailure() && m_output) {
            m_output->Read();
            std::fprintf(stderr, "---- %s, stdout (end) ----\n%s\n---- %s, stderr (end) ----\n%s\n",
                         qPrintable(m_account), m_output->out.right(4000).constData(), qPrintable(m_account),
                         m_output->err.right(4000).constData());
        }
        if (m_process && m_process->state() != QProcess::NotRunning) {
            m_process->kill();
            m_process->waitForFinished(10000);
        }
    }

    // The display and the profile, written by the demo-profile program.
    bool Prepare(const QString& pageUrl)
    {
        const QByteArray before = qgetenv("DISPLAY");
        const bool shown = m_display.Start();
        qputenv("DISPLAY", before);
        if (!shown)
            return false;
        QProcess tool;
        tool.start(QStringLiteral(VELBROOK_DEMO_PROFILE_PROGRAM),
                   {QStringLiteral("--profile"), m_profile, QStringLiteral("--server"), pageUrl});
        if (!tool.waitForFinished(30000) || tool.exitCode() != 0) {
            ADD_FAILURE() << tool.readAllStandardError().toStdString();
            return false;
        }
        m_env = QProcessEnvironment::systemEnvironment();
        for (const QByteArray& line : tool.readAllStandardOutput().split('\n')) {
            const int eq = line.indexOf('=');
            if (eq > 0)
                m_env.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
        }
        m_apiPort = FreePort();
        return m_env.contains(QStringLiteral("XDG_DATA_HOME")) && m_apiPort > 8887;
    }

    bool Start(const QString& store, const QString& caFile)
    {
        QProcessEnvironment env = m_env;
        env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(m_display.Name()));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.remove(QStringLiteral("QT_XCB_GL_INTEGRATION"));
        env.insert(QStringLiteral("HALVOKIT_STORE"), store);
        env.insert(QStringLiteral("VELBROOK_CA_FILE"), caFile);
        env.insert(QStringLiteral("VELBROOK_API_PORT_OFFSET"), QString::number(m_apiPort - 8887));
        env.insert(QStringLiteral("VELBROOK_PAGE_QUERY"),
                   QStringLiteral("user=%1&apiPort=%2&autoActivate=1&poll=500&show=tasks").arg(m_userId).arg(m_apiPort));
        m_process = std::make_unique<QProcess>();
        m_process->setProcessEnvironment(env);
        m_process->start(QStringLiteral(VELBROOK_CLIENT_PROGRAM), QStringList());
        m_output = std::make_unique<ProgramOutput>(ProgramOutput{*m_process, {}, {}});
        return m_process->waitForStarted(10000);
    }

    // The page is loaded and has activated its user; the test's own client
    // of the local API then joins that session (same token, same key).
    ::testing::AssertionResult AwaitPageSession(const DevServer& server)
    {
        if (!m_output->WaitForOut("Slot_LoadUrlFinish 1", 30000))
            return ::testing::AssertionFailure() << m_account.toStdString() << ": no page\n"
                                                 << m_output->err.toStdString();
        if (!m_output->WaitForOut("HalvoCore::ActiveApp err 0", 30000))
            return ::testing::AssertionFailure() << m_account.toStdString() << ": the page did not activate\n"
                                                 << m_output->out.toStdString();
        m_api = std::make_unique<ApiClient>(m_apiPort, CertificateFile());
        m_api->origin = server.pageUrl();
        const QJsonObject body{{"protocol", "https"},
                               {"domain", "127.0.0.1"},
                               {"port", server.port()},
                               {"token", QString::fromStdString(m_token)},
                               {"isForce", 0}};
        // (the page's own activation may still be finishing: 10)
        QJsonObject answer;
        (void)QTest::qWaitFor(
            [&] {
                answer = m_api->Post(::Api("active"), Json(body)).json();
                return answer.value("error").toInt(-1) != 10;
            },
            20000);
        m_api->key = answer.value("activeKey").toString().toStdString();
        if (answer.value("error").toInt(-1) != 0 || m_api->key.empty())
            return ::testing::AssertionFailure() << "activation: " << Json(answer);
        return ::testing::AssertionSuccess();
    }

    ApiClient& Local() { return *m_api; }
    QString Downloads() const { return m_profile + QStringLiteral("/Downloads"); }

    // The unfinished tasks of one direction ("upload"/"download").
    QJsonArray Tasks(const char* type)
    {
        const std::string query = std::string("task-list?taskType=") + type + "&taskFinish=0&pageNum=1&pageSize=20";
        return m_api->Get(::Api(query)).json().value("tasks").toArray();
    }
    // The finished tasks of both directions.
    QJsonArray FinishedTasks()
    {
        return m_api->Get(::Api("task-list?taskType=all&taskFinish=1&pageNum=1&pageSize=20")).json()
            .value("tasks")
            .toArray();
    }

    bool Screenshot(const QString& name) { return SaveDisplayImage(QString::fromStdString(m_display.Name()), name); }

    void Kill()
    {
        ::kill(static_cast<pid_t>(m_process->processId()), SIGKILL);
        m_process->waitForFinished(20000);
        m_api.reset();
    }

    // SIGTERM; the exit line of the program, counted.
    int Quit()
    {
        EXPECT_TRUE(TerminateAndWait(*m_process, 30000));
        m_output->Read();
        EXPECT_EQ(m_process->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(m_process->exitCode(), 0) << m_output->err.toStdString();
        return QString::fromUtf8(m_output->out).count(QStringLiteral("handle_exit_application"));
    }

private:
    std::string CertificateFile() const
    {
        return (m_env.value(QStringLiteral("XDG_DATA_HOME")) + QStringLiteral("/velbrook-client/localhost.crt"))
            .toStdString();
    }

    QString m_account, m_userId;
    std::string m_token;
    QString m_profile;
    XvfbDisplay m_display;
    QProcessEnvironment m_env;
    int m_apiPort = 0;
    std::unique_ptr<QProcess> m_process;
    std::unique_ptr<ProgramOutput> m_output;
    std::unique_ptr<ApiClient> m_api;
};

QByteArray RandomBytes(qint64 size)
{
    QByteArray bytes(static_cast<int>(size), Qt::Uninitialized);
    QRandomGenerator* random = QRandomGenerator::global();
    random->fillRange(reinterpret_cast<quint32*>(bytes.data()), static_cast<qsizetype>(size / 4));
    for (qint64 i = size / 4 * 4; i < size; ++i)
        bytes[static_cast<int>(i)] = static_cast<char>(random->generate());
    return bytes;
}

// 200 files: one of 50 MiB, the rest small (one empty), in nested folders,
// and one empty sub-folder.
void MakeAlbum(const QString& root)
{
    QDir().mkpath(root + QStringLiteral("/empty"));
    WriteFile(root + QStringLiteral("/big.bin"), RandomBytes(kBigFileBytes));
    for (int i = 0; i < kSmallFiles; ++i) {
        const QString folder = i % 3 == 0 ? QString() : QStringLiteral("/part%1").arg(i % 3);
        const QString deeper = i % 7 == 0 ? QStringLiteral("/deep") : QString();
        WriteFile(root + folder + deeper + QStringLiteral("/file%1.dat").arg(i, 3, 10, QLatin1Char('0')),
                  RandomBytes(i == 0 ? 0 : (i * 997) % 40000 + 1));
    }
}

// Every file and folder below root, relative.
QStringList Entries(const QString& root)
{
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(root).relativeFilePath(it.next());
    out.sort();
    return out;
}

// The folder named name somewhere below root ("" when there is none).
QString FindFolder(const QString& root, const QString& name)
{
    QDirIterator it(root, {name}, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    return it.hasNext() ? it.next() : QString();
}

// The received tree is the sent one, with all its files.
bool SameTree(const QString& a, const QString& b)
{
    const QString differences = CompareTrees(a, b);
    EXPECT_EQ("", differences.toStdString());
    if (!differences.isEmpty())
        return false;
    int files = 0;
    for (const QString& e : Entries(a)) {
        if (!QFileInfo(a + QLatin1Char('/') + e).isDir())
            ++files;
    }
    EXPECT_EQ(files, kSmallFiles + 1);
    return files == kSmallFiles + 1;
}

// The first task of the array, or an empty object.
QJsonObject First(const QJsonArray& tasks)
{
    return tasks.isEmpty() ? QJsonObject() : tasks.first().toObject();
}

bool WaitFor(const std::function<bool()>& done, int ms)
{
    return QTest::qWaitFor(done, ms);
}

}  // namespace

TEST(WholeSystem, FolderReachesTheReceiverThroughServerRestartAndReceiverKill)
{
    TempFolder root;
    const QString store = root.file(QStringLiteral("store"));
    const QString album = root.file(QStringLiteral("source/album"));
    MakeAlbum(album);

    Options o;
    o.https = true;
    o.storeRoot = store.toStdString();
    o.pagePort = 0;
    auto server = std::make_unique<DevServer>(o);
    ASSERT_TRUE(server->start());
    ASSERT_TRUE(server->addUser("u1", "alice", "tok-alice-system"));
    ASSERT_TRUE(server->addUser("u2", "bob", "tok-bob-system"));
    const QString pageUrl = QString::fromStdString(server->pageUrl());
    const QString caFile = QString::fromStdString(server->caFile());

    DemoClient alice(QStringLiteral("alice"), QStringLiteral("u1"), "tok-alice-system",
                     root.file(QStringLiteral("profile-alice")));
    DemoClient bob(QStringLiteral("bob"), QStringLiteral("u2"), "tok-bob-system",
                   root.file(QStringLiteral("profile-bob")));
    ASSERT_TRUE(alice.Prepare(pageUrl));
    ASSERT_TRUE(bob.Prepare(pageUrl));
    ASSERT_TRUE(alice.Start(store, caFile));
    ASSERT_TRUE(bob.Start(store, caFile));
    ASSERT_TRUE(alice.AwaitPageSession(*server));
    ASSERT_TRUE(bob.AwaitPageSession(*server));

    // The demo profile's download folder is the receiver's; plain layout.
    const QJsonObject bobOptions = bob.Local().Get(Api("options")).json();
    EXPECT_EQ(bobOptions.value("downloadDir").toString(), bob.Downloads());
    const QJsonObject plain{{"subDirAccount", false}, {"subDirSender", false}, {"subDirWorkspace", false}};
    QJsonObject aliceSet = plain;
    aliceSet.insert("maxUploadBitrate", kBitsPerSecond);
    QJsonObject bobSet = plain;
    bobSet.insert("maxDownloadBitrate", kBitsPerSecond);
    EXPECT_EQ(alice.Local().Post(Api("options"), Json(aliceSet)).json().value("error").toInt(-1), 0);
    EXPECT_EQ(bob.Local().Post(Api("options"), Json(bobSet)).json().value("error").toInt(-1), 0);

    // The sender's page sends the folder to the other user, with its task.
    const QJsonObject package{{"projectId", "demo"},
                              {"title", "Album"},
                              {"notes", "200 files"},
                              {"receiverIds", QJsonArray{"u2"}},
                              {"fileNames", QJsonArray{}},
                              {"folderNames", QJsonArray{album}}};
    const QJsonObject sent = alice.Local().Post(Api("package"), Json(package)).json();
    ASSERT_EQ(sent.value("error").toInt(-1), 0) << Json(sent);
    const QString uploadId = sent.value("taskId").toString();
    ASSERT_FALSE(uploadId.isEmpty());

    // Break 1: the server goes away in the middle of the upload, and comes
    // back on the same ports and store (with a fresh test CA in its place).
    ASSERT_TRUE(WaitFor([&] { return First(alice.Tasks("upload")).value("taskState").toInt() == 1; }, 30000))
        << Json(First(alice.Tasks("upload")));
    Options again = o;
    again.port = server->port();
    again.pagePort = server->pagePort();
    server->stop();
    EXPECT_EQ(First(alice.Tasks("upload")).value("taskState").toInt(), 1) << "the upload ended before the break";
    QTest::qWait(1500);
    server = std::make_unique<DevServer>(again);
    ASSERT_TRUE(server->start());

    // The receiver's client learns of the package and downloads by itself.
    ASSERT_TRUE(WaitFor([&] { return bob.Tasks("download").size() + bob.FinishedTasks().size() > 0; }, 60000));

    // Break 2: the receiver's client dies while it downloads the big file,
    // and is started again; its task comes back and finishes.
    const QString downloads = bob.Downloads();
    auto partialBytes = [&] {
        qint64 bytes = 0;
        QDirIterator it(downloads, {QStringLiteral("*.halvo")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            bytes = std::max(bytes, QFileInfo(it.next()).size());
        return bytes;
    };
    ASSERT_TRUE(WaitFor([&] { return partialBytes() > 4 * 1024 * 1024; }, 90000))
        << "no partial download seen; tasks " << Json(QJsonObject{{"d", bob.Tasks("download")}});
    const QJsonArray before = bob.Tasks("download");
    ASSERT_EQ(before.size(), 1);
    const QString downloadId = First(before).value("taskId").toString();
    bob.Kill();
    ASSERT_TRUE(bob.Start(store, caFile));
    ASSERT_TRUE(bob.AwaitPageSession(*server));

    // One finished task each: the upload made with the package, and the
    // download the receiver's client made by itself.
    const int upload = 0, download = 1;
    auto finishedOne = [](const QJsonArray& tasks, int type) {
        return tasks.size() == 1 && First(tasks).value("taskState").toInt() == 2 &&
               First(tasks).value("taskType").toInt(-1) == type;
    };
    ASSERT_TRUE(WaitFor([&] { return finishedOne(alice.FinishedTasks(), upload); }, 90000))
        << Json(First(alice.Tasks("upload"))) << Json(First(alice.FinishedTasks()));
    ASSERT_TRUE(WaitFor([&] { return finishedOne(bob.FinishedTasks(), download); }, 90000))
        << Json(First(bob.Tasks("download"))) << Json(First(bob.FinishedTasks()));
    EXPECT_EQ(First(alice.FinishedTasks()).value("taskId").toString(), uploadId);
    // The unfinished lists are a copy refreshed every 2000 ms: a task just
    // finished may still be listed there until the next refresh.
    EXPECT_TRUE(WaitFor([&] { return alice.Tasks("upload").isEmpty(); }, 30000)) << Json(First(alice.Tasks("upload")));
    EXPECT_TRUE(WaitFor([&] { return bob.Tasks("download").isEmpty(); }, 30000))
        << Json(First(bob.Tasks("download")));
    // The same task, reloaded, not a new one for the same package.
    EXPECT_EQ(First(bob.FinishedTasks()).value("taskId").toString(), downloadId);
    EXPECT_EQ(First(bob.FinishedTasks()).value("packageId").toString(), sent.value("packageId").toString());

    const QString received = FindFolder(downloads, QStringLiteral("album"));
    ASSERT_FALSE(received.isEmpty()) << Entries(downloads).join(' ').toStdString();
    EXPECT_TRUE(SameTree(album, received));
    EXPECT_TRUE(QFileInfo(received + QStringLiteral("/empty")).isDir());

    // The pages poll every 500 ms: both show their finished task.
    QTest::qWait(2500);
    EXPECT_TRUE(alice.Screenshot(QStringLiteral("system-sender-page-upload-finished")));
    EXPECT_TRUE(bob.Screenshot(QStringLiteral("system-receiver-page-download-finished")));

    EXPECT_EQ(alice.Quit(), 1);
    EXPECT_EQ(bob.Quit(), 1);
}
