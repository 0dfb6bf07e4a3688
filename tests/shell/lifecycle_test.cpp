// The shut-down path without a browser engine (so it runs under the
// sanitizers too): whichever quit arrives first runs it, and only once.
#include "shell_fixture.h"

#include "shell/CWebEnginePage.h"

#include <QCloseEvent>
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
