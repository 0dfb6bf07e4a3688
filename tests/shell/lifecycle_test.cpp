// The shut-down path without a browser engine (so it runs under the
// sanitizers too): whichever quit arrives first runs it, and only once.
#include "shell_fixture.h"

#include "event_loop.h"
#include "session_server.h"

#include "core/halvo_core.h"
#include "gates/HalvoPortal.h"
#include "shell/CWebEnginePage.h"
#include "shell/ShellGlobals.h"

#include "httpd/halvo_httpd.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHostAddress>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QCoreApplication>
#include <QTest>
#include <QUrl>

namespace {

// The core, the gate facade and the local API (on a free port) of the
// shell under test, made as the program makes them and deleted after it.
class ShellWithCore {
public:
    explicit ShellWithCore(CMainWindow* mw)
    {
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, 0))
            qputenv("VELBROOK_API_PORT_OFFSET", QByteArray::number(probe.serverPort() - 8887));
        probe.close();
        mw->handle_createHalvoCore();
        qunsetenv("VELBROOK_API_PORT_OFFSET");
        m_httpd = mw->httpd();
        m_portal = mw->portal();
        m_core = mw->core();
    }
    // Call before the shell's windows go.
    ~ShellWithCore()
    {
        m_httpd->StopHttpdServer();
        delete m_httpd;
        m_core->CloseActiveApp(0);
        delete m_portal;  // its gate thread tears the session down first
        delete m_core;
    }

private:
    HalvoHttpd* m_httpd;
    HalvoPortal* m_portal;
    HalvoCore* m_core;
};

}  // namespace

TEST_F(ShellTest, ExitRunsOnceForEveryQuitThatArrives)
{
    StartShell();
    int teardownWaits = 0;
    int waitedMs = 0;
    mw->handle_setGateTeardownWait([&](int timeoutMs) {
        ++teardownWaits;
        waitedMs = timeoutMs;
        return true;
    });
    // The platform's quit (a close event to the application), then the
    // tray's Quit and the platform's quit again; the event loop ends.
    EXPECT_TRUE(ExitsTheEventLoop([&] {
        QCloseEvent platformQuit;
        QCoreApplication::sendEvent(QCoreApplication::instance(), &platformQuit);
        EXPECT_TRUE(mw->isExiting());
        mw->handle_exit_application();
        QCloseEvent again;
        QCoreApplication::sendEvent(QCoreApplication::instance(), &again);
    }));
    EXPECT_EQ(teardownWaits, 1);
    EXPECT_EQ(waitedMs, 10000);
}

// The shell's gate thread follows the core's session, and the exit waits
// for the teardown a session close has started.
TEST_F(ShellTest, ExitWaitsForTheGateTeardown)
{
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    qputenv("VELBROOK_API_PORT_OFFSET", QByteArray::number(probe.serverPort() - 8887));
    probe.close();
    StartShell();
    mw->handle_createHalvoCore();
    ASSERT_NE(mw->portal(), nullptr);
    HGateWorkThread* gates = mw->portal()->WorkThread();
    emit mw->core()->sig_usrActiveApp(QStringLiteral("u1"));
    ASSERT_TRUE(gates->WaitSessionWork(60000));
    EXPECT_TRUE(gates->IsActive());
    QList<RealTimeGate> list;
    EXPECT_EQ(mw->portal()->GetTransGateList(list), 0);
    // A close announced just before the exit: its teardown is done when
    // the exit returns.
    emit mw->core()->sig_usrCloseActiveApp(QStringLiteral("u1"));
    EXPECT_TRUE(ExitsTheEventLoop([&] { mw->handle_exit_application(); }));
    EXPECT_TRUE(gates->WaitSessionWork(0));
    EXPECT_FALSE(gates->IsActive());
    EXPECT_EQ(mw->portal()->GetTransGateList(list), 1);

    // The process-long objects, which the window does not own.
    HalvoHttpd* httpd = mw->httpd();
    HalvoPortal* portal = mw->portal();
    HalvoCore* core = mw->core();
    delete httpd;
    delete portal;
    delete core;
    qunsetenv("VELBROOK_API_PORT_OFFSET");
}

// An ordinary browser's page activates a session through the local API
// (browser type 11): the shell, called back by the core, drops to browser
// mode, and activation shows no window. Other browser types change nothing.
TEST_F(ShellTest, ActivationWithBrowserType11EntersBrowserMode)
{
    SessionServer server;
    ASSERT_TRUE(server.Start());
    for (const int browserType : {10, 11}) {
        SCOPED_TRACE(browserType);
        StartShell();
        {
            ShellWithCore core(mw);
            ASSERT_TRUE(mw->httpd()->IsRunning());
            ApiClient page(mw->httpd()->Port(), mw->httpd()->CertificateFile().toStdString());
            ASSERT_EQ(server.Activate(page, browserType, 1), 0);
            // The core called back before it answered; the signal it posted
            // to the GUI thread is there.
            QCoreApplication::sendPostedEvents(mw, QEvent::MetaCall);
            EXPECT_EQ(login->isBrowserMode(), browserType == 11);
            EXPECT_EQ(g_isBrowseStartup, browserType == 11);
            EXPECT_FALSE(mw->isLoggedIn());
            QEvent activate(QEvent::ApplicationActivate);
            QApplication::sendEvent(qApp, &activate);
            EXPECT_EQ(login->isVisible(), browserType != 11);
            EXPECT_FALSE(mw->isVisible());
        }
        TearDown();
        SetUp();
    }
}

// A second launch of the program hands its document over. A plain one in
// browser mode brings the login window back (in browser mode) when no tray
// can; one with a document (the ordinary browser's) shows nothing, and
// outside browser mode the activation that follows shows the window.
TEST_F(ShellTest, PlainSecondLaunchShowsTheLoginWindowInBrowserMode)
{
    // Xvfb runs no tray host.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    const struct {
        bool browserMode;
        QString document;
        bool shown;
    } cases[] = {
        {true, "", true},
        {true, "velbrook://open?from=browser", false},
        {false, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((QString::number(c.browserMode) + " " + c.document).toStdString());
        StartShell();
        if (c.browserMode)
            mw->slot_show();
        mw->handle_secondLaunch(c.document);
        EXPECT_EQ(login->isVisible(), c.shown);
        EXPECT_EQ(login->isBrowserMode(), c.browserMode);
        EXPECT_FALSE(mw->isVisible());
        if (c.shown)
            Screenshot(login, QStringLiteral("second-launch-login-window-browser-mode"));
        TearDown();
        SetUp();
    }
}

// Only the local API's own certificate, on its own host and port, is
// trusted past a certificate error.
TEST(LocalApiCertificate, TrustedOnlyOnItsOwnHostAndPort)
{
    const QByteArray own = "own certificate bytes";
    CWebEnginePage::SetLocalApiCertificate(own, {"localhost", "127.0.0.1", "::1"}, 9887);
    const struct {
        const char* url;
        QByteArray der;
        bool trusted;
    } cases[] = {
        {"https://127.0.0.1:9887/halvo/local/v1/app", own, true},
        {"https://localhost:9887/", own, true},
        {"https://LOCALHOST:9887/", own, true},
        {"https://[::1]:9887/", own, true},
        {"https://127.0.0.1:9888/", own, false},
        {"https://127.0.0.1/", own, false},
        {"https://files.example.test:9887/", own, false},
        {"http://127.0.0.1:9887/", own, false},
        {"https://127.0.0.1:9887/", "other certificate", false},
        {"https://127.0.0.1:9887/", own + "x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CWebEnginePage::IsLocalApiCertificate(QUrl(c.url), c.der), c.trusted) << c.url;
    CWebEnginePage::SetLocalApiCertificate({}, {"127.0.0.1"}, 9887);
    EXPECT_FALSE(CWebEnginePage::IsLocalApiCertificate(QUrl("https://127.0.0.1:9887/"), {}));
}
