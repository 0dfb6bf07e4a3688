/*
 * Builds the whole client against a local page server for a test and takes it apart again. SetUp
 * chooses the API port before a client exists, StartClient makes the window and then its core, and
 * StartLoggedIn serves a page, loads it and waits for the outcome. The waits run the event loop,
 * so the window keeps working meanwhile.
 */
#include "browser_fixture.h"

#include "core/halvo_core.h"
#include "gates/HalvoPortal.h"
#include "httpd/halvo_httpd.h"
#include "shell/CWebEngineView.h"
#include "shell/ShellGlobals.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTest>
#include <QWebEnginePage>

// The engine shares its GL contexts with the widgets and, as root, runs
// without its sandbox; both must be set before the application exists.
static const bool g_engineReady = [] {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    return true;
}();

void BrowserTest::SetUp()
{
    ShellTest::SetUp();
    ASSERT_TRUE(g_engineReady);
    ASSERT_TRUE(m_pages.Start());
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    // The variable holds a difference, not a port: a free port of 40000 gives 31113.
    qputenv("VELBROOK_API_PORT_OFFSET", QByteArray::number(probe.serverPort() - 8887));
}

void BrowserTest::TearDown()
{
    // Fetched while mw is still valid, since the base TearDown comes before their deletion.
    HalvoHttpd* httpd = mw ? mw->httpd() : nullptr;
    HalvoCore* core = mw ? mw->core() : nullptr;
    HalvoPortal* portal = mw ? mw->portal() : nullptr;
    if (mw)
        mw->handle_destroyWebEngine();
    ShellTest::TearDown();
    if (httpd)
        httpd->StopHttpdServer();
    delete httpd;
    if (core)
        core->CloseActiveApp(0);
    delete portal;  // its gate thread tears the session down first
    delete core;
}

void BrowserTest::Restart()
{
    // The base SetUp is called here because BrowserTest::SetUp would start m_pages a second time.
    TearDown();
    ShellTest::SetUp();
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    qputenv("VELBROOK_API_PORT_OFFSET", QByteArray::number(probe.serverPort() - 8887));
    m_pages.ClearRequests();
}

void BrowserTest::StartClient()
{
    StartShell(new CMainWindow);
    mw->handle_createHalvoCore();
}

bool BrowserTest::WaitForLoadResult(int ms)
{
    return QTest::qWaitFor([this] { return !mw->isLoginPending(); }, ms);
}

QVariant BrowserTest::RunScript(const QString& script)
{
    QVariant result;
    bool done = false;
    mw->webView()->page()->runJavaScript(script, [&](const QVariant& v) {
        result = v;
        done = true;
    });
    (void)QTest::qWaitFor([&] { return done; }, 60000);
    return result;
}

bool BrowserTest::StartLoggedIn(const QByteArray& html)
{
    m_pages.SetPage(QStringLiteral("/app/login"), 200, html);
    StartClient();
    mw->handle_load(QStringLiteral("Dev"), m_pages.BaseUrl(), true);
    // The order matters: the login state is read only after the load has ended.
    return WaitForLoadResult() && mw->isLoggedIn() && QTest::qWaitForWindowExposed(mw);
}
