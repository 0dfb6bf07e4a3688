// The shut-down path without a browser engine (so it runs under the
// sanitizers too): whichever quit arrives first runs it, and only once.
#include "shell_fixture.h"

#include "core/halvo_core.h"
#include "gates/HalvoPortal.h"
#include "shell/CWebEnginePage.h"

#include "httpd/halvo_httpd.h"

#include <QCloseEvent>
#include <QHostAddress>
#include <QTcpServer>
#include <QCoreApplication>
#include <QUrl>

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
    // tray's Quit and the platform's quit again.
    QCloseEvent platformQuit;
    QCoreApplication::sendEvent(QCoreApplication::instance(), &platformQuit);
    EXPECT_TRUE(mw->isExiting());
    mw->handle_exit_application();
    QCloseEvent again;
    QCoreApplication::sendEvent(QCoreApplication::instance(), &again);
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
    ASSERT_TRUE(gates->WaitSessionWork(10000));
    EXPECT_TRUE(gates->IsActive());
    QList<RealTimeGate> list;
    EXPECT_EQ(mw->portal()->GetTransGateList(list), 0);
    // A close announced just before the exit: its teardown is done when
    // the exit returns.
    emit mw->core()->sig_usrCloseActiveApp(QStringLiteral("u1"));
    mw->handle_exit_application();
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
