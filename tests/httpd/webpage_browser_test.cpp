// The development web page in a real browser engine (QtWebEngine on a
// private Xvfb display) against the real local API, core and development
// server: the page activates a session and drives the client.
#include "api_test_support.h"
#include "xvfb_display.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QSslCertificate>
#include <QTimer>
#include <QWebEngineCertificateError>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <unistd.h>

namespace {

// Trusts exactly one certificate besides the system's: the local API's
// self-made one, on its own address. Every other error fails the load.
class TrustingPage : public QWebEnginePage {
public:
    // The page gets no QObject parent because Browser holds it as a plain member, and a parent
    // would delete it a second time.
    TrustingPage(QWebEngineProfile* profile, const QSslCertificate& trusted, int port)
        : QWebEnginePage(profile, nullptr), m_trusted(trusted), m_port(port)
    {
    }
    // Both lists end up in failure messages, since a page in a browser engine has no other way to
    // tell a test what went wrong. One test also requires refused to be empty.
    QStringList console;
    QStringList refused;

protected:
    bool certificateError(const QWebEngineCertificateError& e) override
    {
        const QList<QSslCertificate> chain = e.certificateChain();
        // Certificate, host and port must all match, so the same certificate on another port is
        // refused. The chain is tested for being empty before its first entry, the server's own
        // certificate, is read.
        const bool ours = !chain.isEmpty() && chain.first() == m_trusted &&
                          e.url().host() == QLatin1String("127.0.0.1") && e.url().port() == m_port;
        if (!ours)
            refused << e.url().toString() + QLatin1String(": ") + e.errorDescription();
        // Returning true makes the engine carry on despite the error, and false fails the request.
        return ours;
    }
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int line,
                                  const QString&) override
    {
        console << QString::number(line) + QLatin1String(": ") + message;
    }

private:
    QSslCertificate m_trusted;
    int m_port;
};

// Runs a script in the page and waits for its (JSON-able) result.
QVariant Eval(QWebEnginePage& page, const QString& script)
{
    QVariant result;
    bool done = false;
    // runJavaScript returns at once and delivers the value later through the event loop, hence the
    // flag beside the result: an undefined value is also an invalid QVariant and could not mark
    // the end.
    page.runJavaScript(script, [&](const QVariant& v) {
        result = v;
        done = true;
    });
    // Events must be pumped here, because the callback arrives on this same thread and a plain
    // block would keep it from running. On a timeout the result stays invalid, which reads as
    // false or as an empty string.
    PumpUntil([&] { return done; }, 120000);
    return result;
}

bool EvalUntil(QWebEnginePage& page, const QString& script, int timeoutMs = 120000)
{
    // Each turn is a full round trip into the page, and a script that yields nothing counts as
    // false and is tried again. Scripts may therefore name elements that the page has not built
    // yet.
    return PumpUntil([&] { return Eval(page, script).toBool(); }, timeoutMs);
}

void SaveShot(QWidget* w, const QString& name)
{
    const QString dir = QStringLiteral(VELBROOK_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    // A condition that stays false turns PumpUntil into a pause of 300 ms during which events
    // still run, so the page can paint.
    PumpUntil([] { return false; }, 300);  // let the compositor catch up
    // ASSERT leaves this function but not the calling test, which goes on with the failure
    // recorded.
    ASSERT_TRUE(w->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png")));
}

// The page in a view of its own, trusting the local API's certificate.
struct Browser {
    // The constructor starts the load and returns without waiting, so a test calls Load before it
    // touches the page. The object must stay where it is, since the signal handler keeps this.
    Browser(ApiEnv& env, const QSslCertificate& cert) : page(&profile, cert, env.port())
    {
        view.setPage(&page);
        view.resize(1280, 1000);
        view.show();
        // Connected before the load starts, so the signal cannot be missed.
        QObject::connect(&page, &QWebEnginePage::loadFinished, [this](bool ok) {
            loaded = true;
            loadOk = ok;
        });
        // The page comes from the development server, while apiPort tells it where the local API
        // listens. These are two origins, which is why the saved servers matter. The value 300
        // sets how often the page polls.
        const QString url = QString::fromStdString(env.server().baseUrl()) +
                            QStringLiteral("/app/login?uuid=048B9363A06142C5A433C60B84817050&user=u1&poll=300"
                                           "&apiPort=") +
                            QString::number(env.port());
        page.load(QUrl(url));
    }
    // False covers both a load that failed and one that did not end in time.
    bool Load() { return PumpUntil([&] { return loaded; }, 120000) && loadOk; }
    std::string Text(const char* id)
    {
        return Eval(page, QStringLiteral("document.getElementById('%1').textContent").arg(QLatin1String(id)))
            .toString()
            .toStdString();
    }

    // The order of these members matters: they are destroyed from the last to the first, so the
    // view goes before its page and the page before its profile, which Qt requires to outlive it.
    QWebEngineProfile profile;  // off the record: nothing kept on disk
    TrustingPage page;
    QWebEngineView view;
    bool loaded = false;
    bool loadOk = false;
};

QSslCertificate LocalApiCertificate(ApiEnv& env)
{
    const QList<QSslCertificate> certs = QSslCertificate::fromPath(env.httpd().CertificateFile());
    // Anything but exactly one certificate gives a null one. That equals no server's certificate,
    // so TrustingPage then refuses the local API and the test fails visibly.
    return certs.size() == 1 ? certs.first() : QSslCertificate();
}

// The page's origin is its server's; the local API answers it only once
// the desktop has handed that server over as a saved one.
TEST(WebPageBrowser, LocalApiAnswersOnlyASavedServersPage)
{
    ApiEnv env;
    ASSERT_TRUE(env.ok());
    // The other tests activate without a call like this, so the list is emptied explicitly to
    // create the refused case.
    env.httpd().SetSavedServers({});
    Browser b(env, LocalApiCertificate(env));
    ASSERT_TRUE(b.Load());
    EXPECT_TRUE(EvalUntil(b.page, "document.getElementById('versions').textContent.includes('no answer')"))
        << b.Text("versions");
    // The user list still fills although the local API refuses the page, because it comes from the
    // page's own server. The wait keeps the click from running with no user chosen.
    ASSERT_TRUE(EvalUntil(b.page, "document.getElementById('user').options.length === 2"));
    Eval(b.page, "document.getElementById('activate').click()");
    EXPECT_TRUE(EvalUntil(b.page, "document.getElementById('sessionInfo').textContent.includes('refused')"))
        << b.Text("sessionInfo");
    // The page's text alone would not prove the refusal, so the core is asked as well.
    EXPECT_FALSE(env.core().IsActive());
    SaveShot(&b.view, QStringLiteral("webpage_local_api_refuses_unsaved_server"));

    // The new list takes effect on the running API: the same page, not reloaded, succeeds with a
    // second click.
    env.httpd().SetSavedServers({QString::fromStdString(env.server().baseUrl())});
    Eval(b.page, "document.getElementById('activate').click()");
    EXPECT_TRUE(EvalUntil(b.page, "document.body.dataset.session === 'active'")) << b.Text("sessionInfo");
    EXPECT_TRUE(env.core().IsActive());
}

TEST(WebPageBrowser, ActivatesAndSendsThroughTheLocalApi)
{
    ApiEnv env;
    ASSERT_TRUE(env.ok());
    Browser b(env, LocalApiCertificate(env));
    TrustingPage& page = b.page;
    QWebEngineView& view = b.view;
    ASSERT_TRUE(b.Load());
    EXPECT_TRUE(page.title().contains(QLatin1String("Velbrook"))) << page.title().toStdString();

    // The client's versions come without a session.
    EXPECT_TRUE(EvalUntil(page, "document.getElementById('versions').textContent.includes('application type')"))
        << page.console.join('\n').toStdString() << page.refused.join('\n').toStdString();

    // Activation: the page asks its server for alice's token and posts it to
    // the local API.
    ASSERT_TRUE(EvalUntil(page, "document.getElementById('user').options.length === 2"));
    Eval(page, "document.getElementById('activate').click()");
    ASSERT_TRUE(EvalUntil(page, "document.body.dataset.session === 'active'"))
        << Eval(page, "document.getElementById('sessionInfo').textContent").toString().toStdString() << "\n"
        << page.console.join('\n').toStdString() << page.refused.join('\n').toStdString();
    EXPECT_TRUE(env.core().IsActive());
    // The address asked for user=u1, so u1 is alice, and u2, ticked further down, is bob.
    EXPECT_EQ(Eval(page, "document.getElementById('status').textContent").toString(),
              QStringLiteral("active as alice"));

    // Options, download folder included, read with the key.
    const QString dirScript = QStringLiteral(
        "(document.querySelector('#optionFields input[data-name=downloadDir]') || {}).value");
    // While the field is missing, the script falls back to an empty object and yields undefined,
    // so the comparison fails quietly until the options arrive.
    EXPECT_TRUE(PumpUntil([&] { return Eval(page, dirScript).toString() == env.downloads(); }, 120000))
        << Eval(page, dirScript).toString().toStdString();

    // A changed download folder is saved through the page, and only it.
    const QString newDir = env.files() + QStringLiteral("/incoming");
    QDir().mkpath(newDir);
    // The function wrapper keeps i out of the page's global scope, where a second const of that
    // name would be an error.
    Eval(page, QStringLiteral("(() => { const i = document.querySelector("
                              "'#optionFields input[data-name=downloadDir]'); i.value = '%1'; "
                              "document.getElementById('saveOptions').click(); })()")
                   .arg(newDir));
    SettingOptions settings;
    // The value is read from the core and not from the page, whose field already shows the new
    // text before anything is saved.
    EXPECT_TRUE(PumpUntil([&] {
        env.core().GetAllSettings(settings);
        return settings.DownloadDir == newDir;
    }, 120000)) << settings.DownloadDir.toStdString();
    // Saving sends the form as a whole, so an option nobody touched must come through unchanged.
    EXPECT_EQ(settings.LogLevel, 3);
    EXPECT_TRUE(PumpUntil([&] { return Eval(page, dirScript).toString() == newDir; }, 120000));

    // Gates: no gate manager in this environment; the page shows the answer.
    Eval(page, "document.getElementById('listGates').click()");
    EXPECT_TRUE(EvalUntil(page, "document.getElementById('gateResult').textContent.includes('error 17')"))
        << Eval(page, "document.getElementById('gateResult').textContent").toString().toStdString();

    // A dropped file, as the client hands it over, sent to bob.
    const QString file = env.files() + QStringLiteral("/report's \"draft\".txt");
    WriteFile(file, QByteArray(64 * 1024, 'v'));
    QString call = file;
    // Backslashes are doubled first. In the other order, report's would become report\'s and then
    // report\\'s, where the quote ends the string early.
    call.replace(QLatin1String("\\"), QLatin1String("\\\\")).replace(QLatin1String("'"), QLatin1String("\\'"));
    Eval(page, QStringLiteral("HalvoDrage('file', '%1')").arg(call));
    // Reading the path back shows that the escaping came undone exactly once.
    EXPECT_EQ(Eval(page, "velbrookPage.session().items.map(i => i.path).join('|')").toString(), file);
    // Bob is ticked without a click and alice, the sender, is not, so the package goes to one
    // receiver and one task row is expected.
    EXPECT_TRUE(Eval(page, "document.querySelector('#receivers input[value=u2]').checked").toBool());
    EXPECT_FALSE(Eval(page, "document.querySelector('#receivers input[value=u1]').checked").toBool());
    Eval(page, "document.getElementById('sendPackage').click()");
    EXPECT_TRUE(EvalUntil(page, "document.getElementById('sendResult').textContent.startsWith('package ')"))
        << Eval(page, "document.getElementById('sendResult').textContent").toString().toStdString();
    // This wait must come before the next one: every() is true for an empty list, so with no rows
    // yet the check for finished would pass at once.
    EXPECT_TRUE(EvalUntil(page, "document.querySelectorAll('#taskRows tr').length === 1"));
    EXPECT_TRUE(EvalUntil(page, "Array.from(document.querySelectorAll('#taskRows .state'))"
                                ".every(c => c.textContent === 'finished')", 120000))
        << Eval(page, "document.getElementById('taskRows').textContent").toString().toStdString();

    // The task's file list.
    Eval(page, "document.querySelector('#taskRows button').click()");
    EXPECT_TRUE(EvalUntil(page, "document.querySelectorAll('#fileRows tr').length === 1"));
    SaveShot(&view, QStringLiteral("webpage_after_activation_and_send"));

    // Closing the session from the page.
    Eval(page, "document.getElementById('close').click()");
    EXPECT_TRUE(EvalUntil(page, "document.body.dataset.session === 'inactive'"));
    // The page and the core may change at different moments, so the core gets a wait of its own.
    EXPECT_TRUE(PumpUntil([&] { return !env.core().IsActive(); }, 120000));
    EXPECT_TRUE(page.refused.isEmpty()) << page.refused.join('\n').toStdString();
}

// With uploads planned as stopped, a sent package waits until its task is
// started from the page; a finished task is deleted from the page.
TEST(WebPageBrowser, StartsAndDeletesTasks)
{
    ApiEnv env;
    ASSERT_TRUE(env.ok());
    Browser b(env, LocalApiCertificate(env));
    ASSERT_TRUE(b.Load());
    ASSERT_TRUE(EvalUntil(b.page, "document.getElementById('user').options.length === 2"));
    Eval(b.page, "document.getElementById('activate').click()");
    ASSERT_TRUE(EvalUntil(b.page, "document.body.dataset.session === 'active'")) << b.Text("sessionInfo");
    // The double negation turns the element into a plain boolean, which can be handed back from
    // the page as a result.
    ASSERT_TRUE(EvalUntil(b.page, "!!document.querySelector('#optionFields input[data-name=uploadPlanMode]')"));
    Eval(b.page, "document.querySelector('#optionFields input[data-name=uploadPlanMode]').value = '1';"
                 "document.getElementById('saveOptions').click()");
    SettingOptions settings;
    // The core must hold the new mode before the package is sent. Otherwise the task could be
    // planned under the old one and start by itself.
    ASSERT_TRUE(PumpUntil([&] {
        env.core().GetAllSettings(settings);
        return settings.UploadPlanMode == 1;
    }, 120000));

    const QString file = env.files() + QStringLiteral("/held.bin");
    WriteFile(file, QByteArray(32 * 1024, 'h'));
    Eval(b.page, QStringLiteral("HalvoDrage('file', '%1')").arg(file));
    Eval(b.page, "document.getElementById('sendPackage').click()");
    ASSERT_TRUE(EvalUntil(b.page, "document.querySelectorAll('#taskRows tr').length === 1")) << b.Text("sendResult");
    // Not started: it stays as it was made while the page polls.
    PumpUntil([] { return false; }, 1000);
    // With a poll every 300 ms, about three polls fit into the pause above, so a task that starts
    // on its own would have shown another state by now.
    EXPECT_EQ(Eval(b.page, "document.querySelector('#taskRows .state').textContent").toString(),
              QStringLiteral("interrupted"));

    // The button is found by its label and not by position, so a change in the order of a row's
    // buttons does not make the test press the wrong one.
    Eval(b.page, "Array.from(document.querySelectorAll('#taskRows button'))"
                 ".find(x => x.textContent === 'start').click()");
    EXPECT_TRUE(EvalUntil(b.page, "document.querySelector('#taskRows .state').textContent === 'finished'", 120000))
        << b.Text("taskRows") << b.Text("eventLog");
    // The finished state shows the outcome, and the log line shows that it came from the start
    // request and that the request was answered with error 0.
    EXPECT_NE(b.Text("eventLog").find("start-task held.bin: error 0"), std::string::npos) << b.Text("eventLog");

    Eval(b.page, "Array.from(document.querySelectorAll('#taskRows button'))"
                 ".find(x => x.textContent === 'delete').click()");
    // The row is expected to go without a reload, once the page has learned of the deletion.
    EXPECT_TRUE(EvalUntil(b.page, "document.querySelectorAll('#taskRows tr').length === 0"))
        << b.Text("taskRows") << b.Text("eventLog");
    SaveShot(&b.view, QStringLiteral("webpage_task_started_and_deleted"));
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
            return RUN_ALL_TESTS();
    }
    // Declared before the application and so destroyed after it, since the windows need their
    // display until the end.
    XvfbDisplay display;
    // Qt reads the platform name when QApplication is created, so it is set beforehand. Without a
    // virtual display the tests still run, drawing off screen.
    qputenv("QT_QPA_PLATFORM", display.Start() ? "xcb" : "offscreen");
    // The browser's sandbox cannot start as root.
    if (geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    // The settings, data, cache and download folders all point into a temporary one, so a run
    // neither reads nor changes those of the user who starts it.
    TempFolder home;
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    qputenv("XDG_CACHE_HOME", home.path().toUtf8());
    qputenv("XDG_DOWNLOAD_DIR", (home.path() + "/Downloads").toUtf8());
    // libcurl's global setup belongs before other threads exist, and the application below starts
    // several.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Qt WebEngine needs shared OpenGL contexts, and this attribute has effect only when set
    // before the application object is made.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    int result = 0;
    {
        // The inner block destroys the application before curl is cleaned up and before the
        // temporary folder and the display go away.
        QApplication app(argc, argv);
        QCoreApplication::setOrganizationName(QStringLiteral("VelbrookTest"));
        QCoreApplication::setApplicationName(QStringLiteral("webpage"));
        result = RUN_ALL_TESTS();
    }
    curl_global_cleanup();
    return result;
}
