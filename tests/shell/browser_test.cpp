// The embedded browser in the real main window: the login page load, the
// title test, drops, the copy keys, developer tools, the start-up loads and
// which window activation shows.
#include "browser_fixture.h"

#include "../httpd/api_test_support.h"
#include "event_loop.h"
#include "session_server.h"

#include "core/halvo_core.h"
#include "devserver/dev_server.h"
#include "httpd/halvo_httpd.h"
#include "platform/browser_active.h"
#include "screenshot.h"
#include "shell/CCombox.h"
#include "shell/CMiniTray.h"
#include "shell/CText.h"
#include "shell/CWebEngineView.h"
#include "shell/ShellGlobals.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <thread>

namespace {

const char kConnectFailed[] = "Server connection failed, please check network or change server address";

int ClosedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();  // closed again when probe goes
}

}  // namespace

TEST_F(BrowserTest, LoginLoadTable)
{
    m_pages.SetPage(QStringLiteral("/app/login"), 200, PageServer::TitledPage(QStringLiteral("Velbrook test")));
    m_pages.SetPage(QStringLiteral("//app/login"), 200, PageServer::TitledPage(QStringLiteral("Velbrook test")));
    StartClient();
    login->show();
    const QString uuid = mw->core()->Get_Deviceuuid();
    ASSERT_FALSE(uuid.isEmpty());
    const QString base = m_pages.BaseUrl();
    const struct {
        QString name;
        QString url;
        bool loads;          // a load starts
        QString state;       // state line right after the call
        QString request;     // what the page server sees ("" none)
    } cases[] = {
        {"", base, false, "", ""},
        {"Dev", "", false, "", ""},
        {"Dev", "ftp://127.0.0.1/", false, kConnectFailed, ""},
        {"Dev", base, true, "loading...", "/app/login?uuid=" + uuid},
        {"Dev", base + "/", true, "loading...", "//app/login?uuid=" + uuid},
        {"Dev", "HTTP://127.0.0.1:" + QString::number(m_pages.Port()), true, "loading...",
         "/app/login?uuid=" + uuid},
        {"Dev", "HTTPS://127.0.0.1:" + QString::number(ClosedPort()), true, "loading...", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.name + " " + c.url).toStdString());
        if (mw->isLoggedIn())
            mw->slot_exitServer();
        login->handle_set_login_state(QString());
        const int before = m_pages.Requests().size();
        mw->handle_load(c.name, c.url, true);
        EXPECT_EQ(mw->isLoginPending(), c.loads);
        EXPECT_EQ(login->stateLine()->text(), c.state);
        EXPECT_EQ(login->continueButton()->isEnabled(), !c.loads);
        if (!c.loads)
            continue;
        EXPECT_EQ(mw->currentServerUrl(), c.url);
        ASSERT_TRUE(WaitForLoadResult());
        EXPECT_TRUE(login->continueButton()->isEnabled());
        if (!c.request.isEmpty()) {
            // (the engine asks for the icon besides)
            EXPECT_TRUE(m_pages.Requests().mid(before).contains(c.request))
                << m_pages.Requests().mid(before).join(' ').toStdString();
            EXPECT_TRUE(mw->isLoggedIn());
        } else {
            EXPECT_EQ(login->stateLine()->text(), kConnectFailed);
        }
    }
}

// Side-by-side clients hand the development page its user and local API
// port through the environment: appended after the uuid, which stays.
TEST_F(BrowserTest, LoginPageQueryFromTheEnvironment)
{
    m_pages.SetPage(QStringLiteral("/app/login"), 200, PageServer::TitledPage(QStringLiteral("Velbrook test")));
    StartClient();
    login->show();
    const QString uuid = mw->core()->Get_Deviceuuid();
    qputenv("VELBROOK_PAGE_QUERY", "user=u2&apiPort=8888&uuid=forged&=x");
    mw->handle_load(QStringLiteral("Dev"), m_pages.BaseUrl(), true);
    qunsetenv("VELBROOK_PAGE_QUERY");
    ASSERT_TRUE(WaitForLoadResult());
    EXPECT_TRUE(m_pages.Requests().contains("/app/login?uuid=" + uuid + "&user=u2&apiPort=8888"))
        << m_pages.Requests().join(' ').toStdString();
    EXPECT_TRUE(mw->isLoggedIn());
}

TEST_F(BrowserTest, TitleTable)
{
    const int refused = ClosedPort();
    const struct {
        QString path;
        int status;
        QString title;
        bool loggedIn;
    } cases[] = {
        {"/a", 200, "Velbrook test", true},
        {"/b", 200, "velbrook", false},
        {"/c", 200, "x halvo-enterprise x", true},
        {"/d", 200, "HALVO-ENTERPRISE", false},
        {"/e", 500, "Server error", false},
        {"", 0, "", false},  // refused connection
    };
    for (const auto& c : cases) {
        if (!c.path.isEmpty())
            m_pages.SetPage(c.path + "/app/login", c.status, PageServer::TitledPage(c.title));
    }
    StartClient();
    login->show();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        if (mw->isLoggedIn())
            mw->slot_exitServer();
        const QString url = c.path.isEmpty() ? QStringLiteral("http://127.0.0.1:%1").arg(refused)
                                             : m_pages.BaseUrl() + c.path;
        mw->handle_load(QStringLiteral("Dev"), url, true);
        EXPECT_FALSE(login->continueButton()->isEnabled());
        ASSERT_TRUE(WaitForLoadResult());
        EXPECT_EQ(mw->isLoggedIn(), c.loggedIn);
        EXPECT_EQ(mw->isVisible(), c.loggedIn);
        EXPECT_EQ(login->stateLine()->text(), c.loggedIn ? QString("loading...") : QString(kConnectFailed));
        // Always ending with the controls usable again.
        EXPECT_TRUE(login->continueButton()->isEnabled());
        EXPECT_TRUE(login->serverChooser()->isEnabled());
        if (c.path == "/a") {
            EXPECT_TRUE(SaveScreenImage(QStringLiteral("browser-logged-in-velbrook-test")));
        }
        if (c.path == "/b") {
            EXPECT_TRUE(SaveScreenImage(QStringLiteral("browser-login-refused-title")));
        }
    }
}

// Items dropped on the view reach the page's HalvoDrage exactly.
TEST_F(BrowserTest, DropTable)
{
    ASSERT_TRUE(StartLoggedIn(PageServer::TitledPage(QStringLiteral("Velbrook drops"),
                                                     "<script>window.drops=[];"
                                                     "function HalvoDrage(k,p){drops.push([k,p]);}</script>")));

    QTemporaryDir files;
    const QString dir = files.path() + QStringLiteral("/Folder one");
    ASSERT_TRUE(QDir().mkpath(dir));
    const QStringList names = {QStringLiteral("a.txt"), QStringLiteral("it's.txt"),
                               QStringLiteral("back\\slash.txt"), QStringLiteral("new\nline.txt"),
                               QStringLiteral("Grüße ✓.txt"), QStringLiteral("sep\u2028x\u0001.txt")};
    for (const QString& n : names) {
        QFile f(files.path() + QLatin1Char('/') + n);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << n.toStdString();
    }
    auto path = [&](const QString& n) { return files.path() + QLatin1Char('/') + n; };

    const struct {
        QList<QUrl> urls;
        QList<QStringList> calls;
    } cases[] = {
        {{QUrl::fromLocalFile(dir)}, {{"folder", dir}}},
        {{QUrl(QUrl::fromLocalFile(dir).toString() + "/")}, {{"folder", dir}}},
        {{QUrl::fromLocalFile(path("a.txt")), QUrl::fromLocalFile(path("it's.txt")),
          QUrl::fromLocalFile(path("back\\slash.txt"))},
         {{"file", path("a.txt")}, {"file", path("it's.txt")}, {"file", path("back\\slash.txt")}}},
        {{QUrl::fromLocalFile(path(names[3])), QUrl::fromLocalFile(path(names[4])),
          QUrl::fromLocalFile(path(names[5]))},
         {{"file", path(names[3])}, {"file", path(names[4])}, {"file", path(names[5])}}},
        {{QUrl(QStringLiteral("http://127.0.0.1/page"))}, {{"file", ""}}},
    };
    CWebEngineView* view = mw->webView();
    const QPoint at(view->width() / 2, view->height() / 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.urls.value(0).toString().toStdString());
        RunScript(QStringLiteral("drops=[]"));
        auto* mime = new QMimeData;
        mime->setUrls(c.urls);
        QDragEnterEvent enter(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view, &enter);
        QDropEvent drop(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view, &drop);
        QList<QStringList> got;
        (void)QTest::qWaitFor(
            [&] {
                got.clear();
                const QJsonArray a =
                    QJsonDocument::fromJson(RunScript(QStringLiteral("JSON.stringify(drops)")).toString().toUtf8())
                        .array();
                for (const QJsonValue& v : a)
                    got.append({v.toArray().at(0).toString(), v.toArray().at(1).toString()});
                return got.size() >= c.calls.size();
            },
            30000);
        EXPECT_EQ(got, c.calls);
        delete mime;
    }
}

// Ctrl+V, Ctrl+C and Ctrl+X run the page's actions before the page sees
// the key; Ctrl+Shift+V does not.
TEST_F(BrowserTest, CopyPasteKeys)
{
    ASSERT_TRUE(StartLoggedIn(PageServer::TitledPage(QStringLiteral("Velbrook keys"), "<input id=t value=''>")));
    CWebEngineView* view = mw->webView();
    view->setFocus();
    QApplication::setActiveWindow(mw);
    auto shortcut = [&](int key, Qt::KeyboardModifiers mods) {
        QKeyEvent e(QEvent::ShortcutOverride, key, mods);
        QApplication::sendEvent(view, &e);
    };
    auto value = [&] { return RunScript(QStringLiteral("document.getElementById('t').value")).toString(); };
    auto waitValue = [&](const QString& want) {
        return QTest::qWaitFor([&] { return value() == want; }, 30000);
    };
    QClipboard* clip = QApplication::clipboard();

    RunScript(QStringLiteral("var t=document.getElementById('t'); t.focus(); t.value='copied text'; t.select();"));
    clip->setText(QStringLiteral("old"));
    shortcut(Qt::Key_C, Qt::ControlModifier);
    EXPECT_TRUE(QTest::qWaitFor([&] { return clip->text() == QLatin1String("copied text"); }, 30000));

    shortcut(Qt::Key_X, Qt::ControlModifier);
    EXPECT_TRUE(waitValue(QString()));
    EXPECT_EQ(clip->text(), QStringLiteral("copied text"));

    // The cut text is pasted back by Ctrl+V only.
    const QImage beforePaste = GrabScreen();
    shortcut(Qt::Key_V, Qt::ControlModifier);
    EXPECT_TRUE(waitValue(QStringLiteral("copied text")));
    // (the engine draws the pasted text a frame later)
    EXPECT_TRUE(WaitForScreen([&](const QImage& now) { return now != beforePaste; }));
    EXPECT_TRUE(SaveScreenImage(QStringLiteral("browser-after-paste")));
    // Ctrl+Shift+V pastes nothing: the page runs its editing commands in
    // order, so the whole field copied after it shows what it holds then.
    shortcut(Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    clip->setText(QStringLiteral("marker"));
    view->page()->triggerAction(QWebEnginePage::SelectAll);
    shortcut(Qt::Key_C, Qt::ControlModifier);
    EXPECT_TRUE(QTest::qWaitFor([&] { return clip->text() != QLatin1String("marker"); }, 30000));
    EXPECT_EQ(clip->text(), QStringLiteral("copied text"));
    EXPECT_EQ(value(), QStringLiteral("copied text"));
}

// Without the setting there is no debugger view and nothing serves on the
// tools' port.
TEST_F(BrowserTest, DeveloperToolsOffByDefault)
{
    ASSERT_TRUE(qEnvironmentVariableIsEmpty("VELBROOK_DEVTOOLS"));
    const int port = ClosedPort();
    qputenv("VELBROOK_DEVTOOLS_PORT", QByteArray::number(port));
    const bool started = StartLoggedIn(PageServer::TitledPage(QStringLiteral("Velbrook")));
    qunsetenv("VELBROOK_DEVTOOLS_PORT");
    ASSERT_TRUE(started);
    EXPECT_EQ(mw->debuggerView(), nullptr);
    EXPECT_TRUE(qEnvironmentVariableIsEmpty("QTWEBENGINE_REMOTE_DEBUGGING"));
    QKeyEvent f5(QEvent::KeyPress, Qt::Key_F5, Qt::NoModifier);
    QApplication::sendEvent(mw, &f5);
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    EXPECT_FALSE(probe.waitForConnected(1000));
}

// With the setting on, F5 shows the developer tools below the page, one
// third of the window's height, loads their front page from the tools'
// port, and hides them again.
TEST_F(BrowserTest, F5ShowsTheDeveloperToolsAsOneThirdOfTheWindow)
{
    const int port = ClosedPort();
    qputenv("VELBROOK_DEVTOOLS", "1");
    qputenv("VELBROOK_DEVTOOLS_PORT", QByteArray::number(port));
    const bool started = StartLoggedIn(PageServer::TitledPage(QStringLiteral("Velbrook")));
    // (the engine reads it once per process)
    EXPECT_EQ(qgetenv("QTWEBENGINE_REMOTE_DEBUGGING"), "127.0.0.1:" + QByteArray::number(port));
    qunsetenv("VELBROOK_DEVTOOLS");
    qunsetenv("VELBROOK_DEVTOOLS_PORT");
    qunsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
    ASSERT_TRUE(started);
    QWebEngineView* tools = mw->debuggerView();
    ASSERT_NE(tools, nullptr);
    EXPECT_FALSE(tools->isVisible());
    QSplitter* splitter = mw->splitter();
    ASSERT_EQ(splitter->count(), 2);
    EXPECT_EQ(splitter->widget(0), mw->webView());
    EXPECT_EQ(splitter->widget(1), tools);

    auto pressF5 = [&] {
        QKeyEvent f5(QEvent::KeyPress, Qt::Key_F5, Qt::NoModifier);
        QApplication::sendEvent(mw, &f5);
        // The splitter lays its views out on the layout request it posts.
        QCoreApplication::sendPostedEvents(splitter, QEvent::LayoutRequest);
    };
    QSignalSpy toolsLoaded(tools->page(), &QWebEnginePage::loadFinished);
    pressF5();
    EXPECT_TRUE(tools->isVisible());
    EXPECT_EQ(tools->page()->requestedUrl().toString(), QStringLiteral("http://127.0.0.1:%1/").arg(port));
    EXPECT_EQ(tools->width(), splitter->width());
    EXPECT_EQ(tools->height(), mw->height() / 3);
    EXPECT_EQ(mw->webView()->height() + splitter->handleWidth() + tools->height(), splitter->height());
    // (served only where the engine started with the setting on: a test
    // run alone)
    EXPECT_TRUE(toolsLoaded.count() > 0 || toolsLoaded.wait(60000));
    // The picture shows the tools' page once the engine has drawn it.
    const QRect toolsArea(tools->mapToGlobal(QPoint(0, 0)), tools->size());
    EXPECT_TRUE(WaitForScreen(
        [&](const QImage& screen) {
            const QImage area = screen.copy(toolsArea);
            for (int y = 0; y < area.height(); y += 2)
                for (int x = 0; x < area.width(); x += 2)
                    if (area.pixelColor(x, y) != QColor(Qt::white))
                        return true;
            return false;
        },
        60000));
    EXPECT_TRUE(SaveScreenImage(QStringLiteral("browser-developer-tools-one-third")));

    pressF5();
    EXPECT_FALSE(tools->isVisible());
    EXPECT_EQ(mw->webView()->height(), splitter->height());
}

// The saved list at start-up: which server the window selects and which
// one loads by itself 100 ms later.
TEST_F(BrowserTest, StartUpTable)
{
    const struct {
        ServerList servers;
        QString selected;   // the chooser's text
        bool boxChecked;
        QString loaded;     // path the page server sees first ("" none)
    } cases[] = {
        {{}, "", false, ""},
        {{{"One", "/one", true}, {"Two", "/two", true}}, "Two", true, "/one"},
        {{{"One", "/one", false}, {"Two", "/two", false}}, "Two", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.servers.size());
        Restart();
        ServerList servers;
        for (ServerEntry e : c.servers) {
            m_pages.SetPage(e.url + "/app/login", 200, PageServer::TitledPage("Velbrook " + e.name));
            e.url = m_pages.BaseUrl() + e.url;
            servers.append(e);
        }
        WriteServerFile(ServerXml(servers));
        StartClient();
        mw->handle_show(nullptr);
        // The activation at launch shows the login window.
        QEvent activate(QEvent::ApplicationActivate);
        QApplication::sendEvent(qApp, &activate);
        EXPECT_TRUE(login->isVisible());
        // The delayed login has decided (and started its load, if any).
        ASSERT_TRUE(QTest::qWaitFor([&] { return !mw->isDelayedLoginPending(); }, 30000));
        if (!c.loaded.isEmpty()) {
            EXPECT_TRUE(mw->isLoginPending());
            ASSERT_TRUE(WaitForLoadResult());
        }
        // (the engine of an earlier round may still ask for its icon)
        const QStringList requests = m_pages.Requests().filter(QStringLiteral("/app/login"));
        EXPECT_EQ(requests.isEmpty() ? QString() : requests.first().section('?', 0, 0),
                  c.loaded.isEmpty() ? QString() : c.loaded + "/app/login");
        EXPECT_EQ(login->defaultBox()->isChecked(), c.boxChecked);
        if (!c.selected.isEmpty()) {
            EXPECT_TRUE(login->serverChooser()->currentText().startsWith(c.selected));
        }
        EXPECT_EQ(mw->isLoggedIn(), !c.loaded.isEmpty());
        if (c.servers.isEmpty()) {
            EXPECT_TRUE(SaveScreenImage(QStringLiteral("startup-empty-list-new-server-mode")));
        }
    }
}

// Closing the main window hides it; activation brings back the window of
// the state: the main window while logged in, else the login window.
TEST_F(BrowserTest, CloseHidesActivationShows)
{
    ASSERT_TRUE(StartLoggedIn(PageServer::TitledPage(QStringLiteral("Velbrook"))));
    EXPECT_TRUE(mw->close());
    EXPECT_FALSE(mw->isVisible());
    QEvent activate(QEvent::ApplicationActivate);
    QApplication::sendEvent(qApp, &activate);
    EXPECT_TRUE(mw->isVisible());
    EXPECT_FALSE(login->isVisible());
    EXPECT_TRUE(SaveScreenImage(QStringLiteral("main-window-back-after-activation")));

    mw->slot_exitServer();
    EXPECT_EQ(mw->webView(), nullptr);
    EXPECT_TRUE(login->isVisible());
    login->close();
    QApplication::sendEvent(qApp, &activate);
    EXPECT_TRUE(login->isVisible());
    EXPECT_FALSE(mw->isVisible());

    // In browser mode activation shows nothing.
    login->close();
    login->handle_switch_brower_model(true);
    QApplication::sendEvent(qApp, &activate);
    EXPECT_FALSE(login->isVisible());
}

// The page reaches the local API with the client's own certificate; any
// other certificate the system does not trust fails the load.
TEST_F(BrowserTest, OnlyTheLocalApiCertificateIsTrusted)
{
    velbrook::devserver::Options o;
    o.https = true;
    velbrook::devserver::DevServer other(o);
    ASSERT_TRUE(other.start());
    ASSERT_TRUE(StartLoggedIn(PageServer::TitledPage(QStringLiteral("Velbrook"))));
    QWebEnginePage* page = mw->webView()->page();
    auto load = [&](const QString& url) {
        QSignalSpy finished(page, &QWebEnginePage::loadFinished);
        page->setUrl(QUrl(url));
        return finished.wait(60000) && finished.at(0).at(0).toBool();
    };
    const int port = mw->httpd()->Port();
    EXPECT_TRUE(load(QStringLiteral("https://127.0.0.1:%1/halvo/local/v1/app").arg(port)));
    EXPECT_TRUE(RunScript(QStringLiteral("document.body.innerText")).toString().contains("appVersion"));
    EXPECT_TRUE(load(QStringLiteral("https://localhost:%1/halvo/local/v1/app").arg(port)));
    // A server with a certificate of its own (a test CA nobody trusts).
    EXPECT_FALSE(load(QString::fromStdString(other.baseUrl()) + QStringLiteral("/halvo/api/v1/x")));
}

// An activation from an ordinary browser (reported on a local API thread)
// drops the embedded browser and leaves the login window in browser mode.
TEST_F(BrowserTest, ActivationFromAnOrdinaryBrowserEntersBrowserMode)
{
    ASSERT_TRUE(StartLoggedIn(PageServer::TitledPage(QStringLiteral("Velbrook"))));
    std::thread apiThread([] { func_browserActive(); });
    apiThread.join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return mw->webView() == nullptr; }, 30000));
    EXPECT_FALSE(mw->isLoggedIn());
    EXPECT_FALSE(mw->isVisible());
    EXPECT_TRUE(login->isBrowserMode());
    EXPECT_TRUE(g_isBrowseStartup);
    EXPECT_FALSE(mw->exitServerAction()->isVisible());
    // Activation shows no window in browser mode.
    QEvent activate(QEvent::ApplicationActivate);
    QApplication::sendEvent(qApp, &activate);
    EXPECT_FALSE(login->isVisible());
    EXPECT_FALSE(mw->isVisible());
}

// The local API learns the saved servers at start and after every change
// of the list: a saved server's page may call it before any activation.
TEST_F(BrowserTest, SavedServersReachTheLocalApiOriginCheck)
{
    WriteServerFile(ServerXml({{"Saved", "https://saved.example.test", false}}));
    StartClient();
    const std::string cert = mw->httpd()->CertificateFile().toStdString();
    auto status = [&](const std::string& origin) {
        ApiClient page(mw->httpd()->Port(), cert);
        page.origin = origin;
        return page.Get(Api("app")).status;
    };
    EXPECT_EQ(status("https://saved.example.test"), 200);
    EXPECT_EQ(status("https://other.example.test"), 403);
    mw->servers().append({"Other", "https://other.example.test/app", false});
    mw->handle_saveServerXML();
    EXPECT_EQ(status("https://other.example.test"), 200);
    mw->servers().removeFirst();
    mw->handle_saveServerXML();
    EXPECT_EQ(status("https://saved.example.test"), 403);
}

// Choosing a server in the Server menu, the current one included, and Exit
// server both close the active session from the desktop (the page's next
// keep-alive hears 19 once) before anything else happens.
TEST_F(BrowserTest, ServerSwitchAndExitServerCloseTheSessionWith19)
{
    SessionServer server;
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(StartLoggedIn(PageServer::TitledPage(QStringLiteral("Velbrook"))));
    ApiClient page(mw->httpd()->Port(), mw->httpd()->CertificateFile().toStdString());
    auto activate = [&] { return server.Activate(page); };
    auto keepAlive = [&] { return page.Post(Api("keepalive"), "{}").json().value("error").toInt(-1); };
    ASSERT_EQ(activate(), 0);
    ASSERT_EQ(keepAlive(), 0);

    // The current server's own entry (added to the menu by the login).
    QAction* entry = nullptr;
    for (QAction* a : mw->serverGroup()->actions()) {
        if (a->toolTip() == m_pages.BaseUrl())
            entry = a;
    }
    ASSERT_NE(entry, nullptr);
    const int before = m_pages.Requests().filter(QStringLiteral("/app/login")).size();
    entry->trigger();
    EXPECT_TRUE(mw->isLoginPending());
    EXPECT_EQ(keepAlive(), 19);
    EXPECT_EQ(keepAlive(), 1);
    ASSERT_TRUE(WaitForLoadResult());
    EXPECT_EQ(m_pages.Requests().filter(QStringLiteral("/app/login")).size(), before + 1);
    EXPECT_TRUE(mw->isLoggedIn());
    EXPECT_TRUE(entry->isChecked());

    ASSERT_EQ(activate(), 0);
    login->handle_set_login_state(QStringLiteral("loading..."));
    mw->exitServerAction()->trigger();
    EXPECT_EQ(keepAlive(), 19);
    EXPECT_EQ(mw->webView(), nullptr);
    EXPECT_FALSE(mw->isLoggedIn());
    EXPECT_TRUE(login->isVisible());
    EXPECT_EQ(login->stateLine()->text(), QString());
    EXPECT_FALSE(entry->isChecked());
    EXPECT_TRUE(SaveScreenImage(QStringLiteral("login-after-exit-server")));
}

// A language asked for by the page (on a local API thread) leaves the UI,
// the INI and the page in English.
TEST_F(BrowserTest, LanguageChangeFromAnotherThreadStaysEnglish)
{
    ASSERT_TRUE(StartLoggedIn(PageServer::TitledPage(
        QStringLiteral("Velbrook"), "<script>window.lang='';function changeLang(l){lang=l;}</script>")));
    int result = -1;
    std::thread apiThread([&] { result = mw->core()->SetLanguage(2); });
    apiThread.join();
    ASSERT_EQ(result, 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return RunScript(QStringLiteral("lang")).toString() == "en"; }, 30000));
    EXPECT_EQ(mw->language(), 0);
    EXPECT_EQ(mw->texts()->ConnectFailed, QString(kConnectFailed));
    EXPECT_EQ(mw->serverMenu()->title(), QStringLiteral("Server"));
}

// The exit, in its order: the embedded browser (its page before its view),
// then the tray, then the local API stops, and only then is the session
// closed (19); the event loop ends. Each step notes what it still sees.
TEST_F(BrowserTest, ExitDropsBrowserAndTrayThenStopsTheLocalApiThenClosesTheSession)
{
    SessionServer server;
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(StartLoggedIn(PageServer::TitledPage(QStringLiteral("Velbrook"))));
    ApiClient page(mw->httpd()->Port(), mw->httpd()->CertificateFile().toStdString());
    ASSERT_EQ(server.Activate(page), 0);
    ASSERT_TRUE(mw->core()->IsActive());

    const int apiPort = mw->httpd()->Port();
    HalvoCore* core = mw->core();
    auto seen = [apiPort, core](const QString& step) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, apiPort);
        const bool apiUp = probe.waitForConnected(5000);
        return step + (apiUp ? QStringLiteral(": api up") : QStringLiteral(": api down")) +
               (core->IsActive() ? QStringLiteral(", session open") : QStringLiteral(", session closed"));
    };
    QStringList steps;
    auto note = [&](const QString& step) { return [&steps, &seen, step] { steps << seen(step); }; };
    QObject::connect(mw->webView()->page(), &QObject::destroyed, note(QStringLiteral("page")));
    QObject::connect(mw->webView(), &QObject::destroyed, note(QStringLiteral("view")));
    QObject::connect(mw->tray(), &QObject::destroyed, note(QStringLiteral("tray")));
    QObject::connect(core, &HalvoCore::sig_usrCloseActiveApp, mw, note(QStringLiteral("session close")),
                     Qt::DirectConnection);

    EXPECT_TRUE(ExitsTheEventLoop([&] { mw->handle_exit_application(); }));
    EXPECT_EQ(steps, (QStringList{"page: api up, session open", "view: api up, session open",
                                  "tray: api up, session open", "session close: api down, session closed"}));
    EXPECT_EQ(mw->webView(), nullptr);
    EXPECT_EQ(mw->tray(), nullptr);
    EXPECT_FALSE(mw->httpd()->IsRunning());
}
