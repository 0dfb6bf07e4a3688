// The update check against a loopback HTTPS release server with a test CA
// of its own: the manifest's version against ours, failures, a check
// overtaken by the next one, and which download URLs reach the browser.
#include "shell_fixture.h"

#include "screenshot.h"

#include "dev_server.h"
#include "shell/CCheckUpdateUI.h"
#include "shell/CThread.h"
#include "shell/DialogSeams.h"
#include "shell/ReleaseManifest.h"
#include "shell/ShellGlobals.h"

#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTest>
#include <QThread>
#include <QUrl>

#include <string>

using velbrook::devserver::DevServer;
using velbrook::devserver::Options;
using velbrook::devserver::Rule;

namespace {

const char kManifestPath[] = "/enterprise/release/3.0/version.json";

std::string Manifest(const char* version, const char* downloadUrl)
{
    std::string entry = std::string("{\"version\":\"") + version + "\"";
    if (downloadUrl)
        entry += std::string(",\"downloadUrl\":\"") + downloadUrl + "\"";
    entry += "}";
    // The other platform's entry is never read here.
    return "{\"mac\":{\"version\":\"9.9.9\",\"downloadUrl\":\"https://mac.example/dl\"},\"linux\":"
           + entry + ",\"notes\":\"x\"}";
}

// What one display of the dialog showed, and what OK then did.
struct Shown {
    QString message;
    QString version;
    bool openAfterOk = false;
};

class UpdateCheckTest : public ShellTest {
protected:
    void SetUp() override
    {
        ShellTest::SetUp();
        Options o;
        o.https = true;
        m_server.reset(new DevServer(o));
        std::string error;
        ASSERT_TRUE(m_server->start(&error)) << error;
        // Trust the server's test CA on top of the system's; verification
        // stays on.
        m_savedSsl = QSslConfiguration::defaultConfiguration();
        QSslConfiguration ssl = m_savedSsl;
        QList<QSslCertificate> cas = ssl.caCertificates();
        const QList<QSslCertificate> test =
            QSslCertificate::fromPath(QString::fromStdString(m_server->caFile()));
        ASSERT_EQ(test.size(), 1);
        cas += test;
        ssl.setCaCertificates(cas);
        QSslConfiguration::setDefaultConfiguration(ssl);
        UseServer(*m_server);

        SetRunDialogHook([this](QDialog* d) {
            auto* dialog = qobject_cast<CCheckUpdateUI*>(d);
            EXPECT_NE(dialog, nullptr);
            if (!dialog)
                return 0;
            Shown s{dialog->messageLabel()->text(), dialog->versionLabel()->text(), false};
            if (!m_screenshot.isEmpty()) {
                EXPECT_TRUE(SaveScreenshot(dialog, m_screenshot));
                m_screenshot.clear();
            }
            if (m_pressOk) {
                dialog->show();
                QTest::mouseClick(dialog->okButton(), Qt::LeftButton);
                s.openAfterOk = dialog->isVisible();
            }
            dialog->close();
            m_shown << s;
            return 0;
        });
        SetOpenUrlHook([this](const QUrl& u) {
            m_opened << u.toString();
            return true;
        });
        StartShell();
    }

    void TearDown() override
    {
        ShellTest::TearDown(); // the dialog and its worker go with the main window
        QSslConfiguration::setDefaultConfiguration(m_savedSsl);
        qunsetenv("VELBROOK_RELEASE_HOST");
        m_server.reset();
    }

    static void UseServer(const DevServer& s)
    {
        qputenv("VELBROOK_RELEASE_HOST", ("127.0.0.1:" + std::to_string(s.port())).c_str());
    }

    void Answer(int status, const std::string& body, const char* type = "application/json")
    {
        m_server->script("GET", kManifestPath, Rule::fixed(status, body, type));
    }

    // Runs the Check update command and waits until the answer was read.
    bool Check()
    {
        const bool first = mw->updateDialog() == nullptr;
        mw->checkUpdateAction()->trigger();
        if (first)
            m_answers.reset(new QSignalSpy(mw->updateDialog(), &CCheckUpdateUI::sig_answered));
        return m_answers->wait(60000);
    }

    std::unique_ptr<DevServer> m_server;
    QSslConfiguration m_savedSsl;
    std::unique_ptr<QSignalSpy> m_answers;
    QList<Shown> m_shown;
    QStringList m_opened;
    bool m_pressOk = true;
    QString m_screenshot;
};

} // namespace

// The manifest's version against "3.0.0 Build 26": three numbers in order,
// nothing after a blank, no fourth part; 3.0 is no answer at all.
TEST_F(UpdateCheckTest, VersionTable)
{
    const struct {
        const char* version;
        const char* downloadUrl;
        bool shown;
        const char* message;
        const char* versionLine;
        bool openAfterOk;
        const char* opened;
        const char* screenshot;
    } cases[] = {
        {"3.0.1 Build 2", "https://127.0.0.1/dl/3.0.1", true, "Find a new version, download it?",
         "3.0.1", false, "https://127.0.0.1/dl/3.0.1", "update-newer-3.0.1"},
        {"3.0.0 Build 30", "https://127.0.0.1/dl", true, "You are using the latest version", "3.0.0",
         false, nullptr, "update-latest"},
        {"3.0.0.9", "https://127.0.0.1/dl", true, "You are using the latest version", "3.0.0", false,
         nullptr, nullptr},
        {"3.0", "https://127.0.0.1/dl", false, nullptr, nullptr, false, nullptr, nullptr},
        {"V3.1.0", "https://127.0.0.1/dl", true, "You are using the latest version", "3.0.0", false,
         nullptr, nullptr},
        {"2.9.99", "https://127.0.0.1/dl", true, "You are using the latest version", "3.0.0", false,
         nullptr, nullptr},
        {"3.0.10", "https://127.0.0.1/dl/10", true, "Find a new version, download it?", "3.0.10",
         false, "https://127.0.0.1/dl/10", nullptr},
        // Newer without a download URL: OK leaves the dialog open.
        {"4.0.0", nullptr, true, "Find a new version, download it?", "4.0.0", true, nullptr,
         "update-newer-without-download"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        m_shown.clear();
        m_opened.clear();
        m_screenshot = c.screenshot ? QString::fromLatin1(c.screenshot) : QString();
        Answer(200, Manifest(c.version, c.downloadUrl));
        ASSERT_TRUE(Check());
        if (!c.shown) {
            EXPECT_TRUE(m_shown.isEmpty());
            continue;
        }
        ASSERT_EQ(m_shown.size(), 1);
        EXPECT_EQ(m_shown[0].message, QString::fromLatin1(c.message));
        EXPECT_EQ(m_shown[0].version, QString::fromLatin1(c.versionLine));
        EXPECT_EQ(m_shown[0].openAfterOk, c.openAfterOk);
        EXPECT_EQ(m_opened, c.opened ? QStringList{QString::fromLatin1(c.opened)} : QStringList{});
    }
    // One dialog and one worker thread for every check.
    EXPECT_EQ(m_server->requestCount("GET", kManifestPath), std::size(cases));
    EXPECT_NE(mw->updateWorker()->workerThread(), QThread::currentThread());
    EXPECT_TRUE(mw->updateWorker()->workerThread()->isRunning());
}

// A manifest without this platform's entry, or a body that is no JSON
// object, names no newer version: nothing is shown.
TEST_F(UpdateCheckTest, UnusableManifestsShowNothing)
{
    for (const std::string& body :
         {std::string("{\"mac\":{\"version\":\"9.0.0\",\"downloadUrl\":\"https://x/dl\"}}"),
          std::string("{\"linux\":\"4.0.0\"}"), std::string("[1,2]"), std::string("not json"),
          std::string("")}) {
        SCOPED_TRACE(body);
        Answer(200, body);
        ASSERT_TRUE(Check());
        EXPECT_TRUE(m_shown.isEmpty());
    }
}

// Any status but 200 is a failure whatever the body says; so is a server
// whose certificate nobody here vouches for.
TEST_F(UpdateCheckTest, FailuresShowCheckUpdateFailed)
{
    m_screenshot = QStringLiteral("update-failed-404");
    m_server->script("GET", kManifestPath, Rule::nonJson(404));
    ASSERT_TRUE(Check());
    Answer(500, Manifest("4.0.0", "https://127.0.0.1/dl"));
    ASSERT_TRUE(Check());
    Answer(404, Manifest("4.0.0", "https://127.0.0.1/dl"));
    ASSERT_TRUE(Check());

    Options o;
    o.https = true;
    DevServer untrusted(o); // a CA of its own, not added
    ASSERT_TRUE(untrusted.start());
    untrusted.script("GET", kManifestPath, Rule::fixed(200, Manifest("4.0.0", "https://x/dl")));
    UseServer(untrusted);
    m_screenshot = QStringLiteral("update-failed-untrusted-certificate");
    ASSERT_TRUE(Check());
    EXPECT_EQ(untrusted.requestCount("*", kManifestPath), 0u); // refused in the handshake

    ASSERT_EQ(m_shown.size(), 4);
    for (const Shown& s : m_shown) {
        EXPECT_EQ(s.message, QStringLiteral("Check update failed"));
        EXPECT_EQ(s.version, QString());
        EXPECT_FALSE(s.openAfterOk); // OK closes
    }
    EXPECT_FALSE(mw->updateDialog()->hasNewVersion());
    EXPECT_TRUE(m_opened.isEmpty());
}

// A second check while the first waits for its answer: the first reply is
// dropped, one dialog shows the second answer.
TEST_F(UpdateCheckTest, SecondCheckOvertakesTheFirst)
{
    Rule slow = Rule::fixed(200, Manifest("3.0.1", "https://127.0.0.1/first"));
    slow.delayMs = 1500;
    m_server->script("GET", kManifestPath, slow);
    mw->checkUpdateAction()->trigger();
    m_answers.reset(new QSignalSpy(mw->updateDialog(), &CCheckUpdateUI::sig_answered));
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_server->requestCount("GET", kManifestPath) == 1; },
                                60000));

    m_screenshot = QStringLiteral("update-second-check-answer");
    // The second answer leaves the server after the first one would have:
    // had the first reply been kept, it would have been read first.
    Rule later = Rule::fixed(200, Manifest("3.1.0", "https://127.0.0.1/second"));
    later.delayMs = 2500;
    m_server->script("GET", kManifestPath, later);
    mw->checkUpdateAction()->trigger();
    ASSERT_TRUE(m_answers->wait(60000));
    EXPECT_EQ(m_answers->size(), 1);
    ASSERT_EQ(m_shown.size(), 1);
    EXPECT_EQ(m_shown[0].version, QStringLiteral("3.1.0"));
    EXPECT_EQ(m_opened, QStringList{"https://127.0.0.1/second"});
}

// Only an https:// page reaches the browser; anything else keeps the
// dialog open as a missing URL does.
TEST_F(UpdateCheckTest, OnlyHttpsDownloadUrlsAreOpened)
{
    const struct {
        const char* url;
        bool opened;
    } cases[] = {
        {"http://127.0.0.1/dl", false},      {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},      {"ftp://127.0.0.1/dl", false},
        {"https:///nohost", false},          {"//127.0.0.1/dl", false},
        {"HTTPS://127.0.0.1/dl", true},      {"https://dl.example/v/4.0.0?x=1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        m_shown.clear();
        m_opened.clear();
        Answer(200, Manifest("4.0.0", c.url));
        ASSERT_TRUE(Check());
        ASSERT_EQ(m_shown.size(), 1);
        EXPECT_EQ(m_shown[0].openAfterOk, !c.opened);
        EXPECT_EQ(m_opened.size(), c.opened ? 1 : 0);
    }
}

// The request gives up after its transfer timeout (30 s unless changed).
TEST_F(UpdateCheckTest, SlowServerTimesOut)
{
    Answer(200, Manifest("3.0.0", nullptr));
    ASSERT_TRUE(Check());
    m_shown.clear();
    EXPECT_EQ(mw->updateDialog()->transferTimeout(), 30000);
    mw->updateDialog()->handle_setTransferTimeout(200);
    Rule slow = Rule::fixed(200, Manifest("4.0.0", "https://127.0.0.1/dl"));
    slow.delayMs = 3000;
    m_server->script("GET", kManifestPath, slow);
    ASSERT_TRUE(Check());
    ASSERT_EQ(m_shown.size(), 1);
    EXPECT_EQ(m_shown[0].message, QStringLiteral("Check update failed"));
}

// The main window goes (its dialog first, then the worker) while an answer
// is on its way: the reply is dropped on the worker thread and nothing
// reaches the deleted dialog.
TEST_F(UpdateCheckTest, DialogGoneWhileAnswerPending)
{
    Rule slow = Rule::fixed(200, Manifest("4.0.0", "https://127.0.0.1/dl"));
    slow.delayMs = 400;
    m_server->script("GET", kManifestPath, slow);
    mw->checkUpdateAction()->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_server->requestCount("GET", kManifestPath) == 1; },
                                60000));
    delete login;
    login = nullptr;
    delete mw; // the hooks stay: a late dialog would be recorded, not run
    mw = nullptr;
    g_mw = nullptr;
    // The worker thread has ended with the window, the reply dropped on it;
    // whatever it had posted before is delivered now, to nobody.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_TRUE(m_shown.isEmpty());
}

// With the quiet flag only a newer version is shown.
TEST_F(UpdateCheckTest, QuietDialogShowsOnlyANewerVersion)
{
    CCheckUpdateUI quiet(true);
    QSignalSpy answers(&quiet, &CCheckUpdateUI::sig_answered);
    quiet.replyFinished(404, "<html></html>");
    quiet.replyFinished(200, QByteArray::fromStdString(Manifest("3.0.0", nullptr)));
    EXPECT_TRUE(m_shown.isEmpty());
    EXPECT_EQ(quiet.messageLabel()->text(), QStringLiteral("You are using the latest version"));
    quiet.replyFinished(200, QByteArray::fromStdString(Manifest("3.1.0", "https://127.0.0.1/dl")));
    ASSERT_EQ(m_shown.size(), 1);
    EXPECT_EQ(m_shown[0].version, QStringLiteral("3.1.0"));
    EXPECT_EQ(answers.size(), 3);
}

TEST(ReleaseManifest, UrlFromTheReleaseHost)
{
    const struct {
        const char* host;
        const char* url; // "" for none
    } cases[] = {
        {"releases.example", "https://releases.example/enterprise/release/3.0/version.json"},
        {"127.0.0.1:8443", "https://127.0.0.1:8443/enterprise/release/3.0/version.json"},
        {"", ""},
        {"user@evil.example", ""},
        {"evil.example/x?", ""},
        {"evil.example#", ""},
        {"a b", ""},
    };
    for (const auto& c : cases) {
        qputenv("VELBROOK_RELEASE_HOST", c.host);
        EXPECT_EQ(ReleaseManifestUrl().toString(), QString::fromLatin1(c.url)) << c.host;
    }
    qunsetenv("VELBROOK_RELEASE_HOST");
    EXPECT_EQ(ReleaseManifestKey(), QStringLiteral("linux"));
}
