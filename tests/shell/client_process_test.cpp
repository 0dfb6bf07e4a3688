// The client program as a user starts it: under this test's X display,
// against the development server, with a saved default server whose login
// page a loopback page server answers; quit as the system asks a program
// to quit (SIGTERM).
#include "../httpd/api_test_support.h"
#include "client_process.h"
#include "devserver/dev_server.h"
#include "fake_login1.h"
#include "private_bus.h"
#include "page_server.h"
#include "qt_gtest_print.h"
#include "screenshot.h"
#include "shell/ServerListFile.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QNetworkInterface>
#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

TEST(ClientProgram, StartsLogsInAndQuitsOnSigterm)
{
    ClientHome home;
    ASSERT_TRUE(home.home.isValid());
    ASSERT_GT(home.apiPort, 8887);
    const QString store = home.home.path() + QStringLiteral("/store");
    ASSERT_TRUE(QDir().mkpath(store));

    velbrook::devserver::Options o;
    o.storeRoot = store.toStdString();
    velbrook::devserver::DevServer server(o);
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.addUser("u1", "alice", "tok-1"));

    // The login page answers late, so the login window can be seen first.
    PageServer pages;
    ASSERT_TRUE(pages.Start());
    pages.SetPage(QStringLiteral("/app/login"), 200, PageServer::TitledPage(QStringLiteral("Velbrook test"),
                                          "<h1>The web application's login page</h1>"),
                  2500);
    ASSERT_TRUE(home.SaveServers({{QStringLiteral("Other"), QStringLiteral("https://127.0.0.1:1"), false},
                                  {QStringLiteral("Dev"), pages.BaseUrl(), true}}));

    QProcessEnvironment env = home.Environment();
    env.insert(QStringLiteral("HALVOKIT_STORE"), store);
    QProcess client;
    client.setProcessEnvironment(env);
    client.start(QStringLiteral(VELBROOK_CLIENT_PROGRAM), QStringList());
    ASSERT_TRUE(client.waitForStarted(30000));
    ProgramOutput output{client, {}, {}};

    // The login window, while the default server's page loads; its first
    // frame is said on the debug stream.
    ASSERT_TRUE(output.WaitForErr("handle_load", 60000)) << output.err.toStdString();
    ASSERT_TRUE(output.WaitForErr("CLoginUI shown", 60000)) << output.err.toStdString();
    // (the first page load starts the browser engine, which holds the
    // window's next frame back for a moment) The login window, at the
    // screen's corner, shows its Continue button disabled while it loads.
    EXPECT_TRUE(WaitForScreen([](const QImage& s) {
        const QColor button = s.pixelColor(105, 382);
        return button != QColor(Qt::black) && button.red() > 100 && button.blue() > 200;
    }));
    EXPECT_TRUE(SaveScreenImage(QStringLiteral("client-login-window-loading")));

    ASSERT_TRUE(output.WaitForOut("Slot_LoadUrlFinish 1", 60000)) << output.err.toStdString();
    ASSERT_TRUE(pages.Requests().value(0).startsWith(QStringLiteral("/app/login?uuid=")))
        << pages.Requests().join(' ').toStdString();
    // The main window (800 px wide) has replaced it, and the engine has
    // drawn the page's heading into it.
    EXPECT_TRUE(WaitForScreen([](const QImage& s) {
        if (s.pixelColor(700, 300) == QColor(Qt::black))
            return false;
        for (int y = 30; y < 120; ++y) {
            for (int x = 0; x < 600; ++x) {
                if (qGray(s.pixel(x, y)) < 80)
                    return true;
            }
        }
        return false;
    }));
    EXPECT_TRUE(SaveScreenImage(QStringLiteral("client-main-window-logged-in")));

    // The saved server's page activates a session (its origin is allowed).
    ApiClient page(home.apiPort, home.CertificateFile());
    page.origin = pages.BaseUrl().toStdString();
    const QJsonObject body{{"protocol", "http"},
                           {"domain", "127.0.0.1"},
                           {"port", server.port()},
                           {"token", "tok-1"},
                           {"isForce", 0}};
    const QJsonObject answer = page.Post(Api("active"), Json(body)).json();
    ASSERT_EQ(answer.value("error").toInt(-1), 0) << Json(answer);
    // A page of a server that is not saved is refused.
    ApiClient stranger(home.apiPort, home.CertificateFile());
    stranger.origin = "http://127.0.0.1:1";
    EXPECT_EQ(stranger.Get(Api("app")).status, 403);

    ASSERT_EQ(::kill(static_cast<pid_t>(client.processId()), SIGTERM), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return client.state() == QProcess::NotRunning; }, 60000));
    output.Read();
    EXPECT_EQ(client.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(client.exitCode(), 0);
    const QString out = QString::fromUtf8(output.out);
    EXPECT_EQ(out.count(QStringLiteral("handle_exit_application")), 1) << out.toStdString();
    // The session was closed, from the desktop, before the exit ended.
    const int closed = out.indexOf(QStringLiteral("HalvoCore::CloseActiveApp"));
    EXPECT_GE(closed, 0) << out.toStdString();
    EXPECT_LT(closed, out.indexOf(QStringLiteral("handle_exit_application")));
    EXPECT_TRUE(output.err.contains("CloseActiveApp 19 0")) << output.err.toStdString();
}

// A document handed at launch (the open-file event) starts browser mode
// before the first connection: no load, no window, the local API serves.
TEST(ClientProgram, LaunchDocumentStartsBrowserMode)
{
    ClientHome home;
    ASSERT_TRUE(home.home.isValid());
    PageServer pages;
    ASSERT_TRUE(pages.Start());
    pages.SetPage(QStringLiteral("/app/login"), 200, PageServer::TitledPage(QStringLiteral("Velbrook")));
    ASSERT_TRUE(home.SaveServers({{QStringLiteral("Dev"), pages.BaseUrl(), true}}));
    QProcess client;
    client.setProcessEnvironment(home.Environment());
    client.start(QStringLiteral(VELBROOK_CLIENT_PROGRAM),
                 {QStringLiteral("velbrook://open?from=browser")});
    ASSERT_TRUE(client.waitForStarted(30000));
    ProgramOutput output{client, {}, {}};
    // The first connection's moment has passed (after the launch's
    // activation, which would have shown a window).
    ASSERT_TRUE(output.WaitForErr("slot_delayLogin: browser mode, no connection", 60000))
        << output.err.toStdString();
    EXPECT_TRUE(output.err.contains("StartHttpdServer 0")) << output.err.toStdString();
    EXPECT_FALSE(output.err.contains("handle_load")) << output.err.toStdString();
    EXPECT_TRUE(pages.Requests().isEmpty());
    // Nothing of the client is on screen.
    const QImage screen = GrabScreen();
    EXPECT_EQ(screen.pixelColor(100, 100), QColor(Qt::black));
    EXPECT_TRUE(SaveScreenImage(QStringLiteral("client-browser-mode-no-window")));
    // The local API serves the ordinary browser.
    ApiClient api(home.apiPort, home.CertificateFile());
    EXPECT_EQ(api.Get(Api("app")).status, 200);

    ASSERT_EQ(::kill(static_cast<pid_t>(client.processId()), SIGTERM), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return client.state() == QProcess::NotRunning; }, 60000));
    output.Read();
    EXPECT_EQ(client.exitCode(), 0);
    EXPECT_EQ(QString::fromUtf8(output.out).count(QStringLiteral("handle_exit_application")), 1);
}

// With the developer-tools setting on, the tools are served on the
// loopback address only, on the port the environment names.
TEST(ClientProgram, DeveloperToolsListenOnLoopbackOnly)
{
    ClientHome home;
    ASSERT_TRUE(home.home.isValid());
    QProcessEnvironment env = home.Environment();
    const int port = FreePort();
    ASSERT_GT(port, 0);
    env.insert(QStringLiteral("VELBROOK_DEVTOOLS"), QStringLiteral("1"));
    env.insert(QStringLiteral("VELBROOK_DEVTOOLS_PORT"), QString::number(port));
    QProcess client;
    client.setProcessEnvironment(env);
    client.start(QStringLiteral(VELBROOK_CLIENT_PROGRAM), QStringList());
    ASSERT_TRUE(client.waitForStarted(30000));
    ProgramOutput output{client, {}, {}};
    auto reachable = [port](const QHostAddress& address) {
        QTcpSocket probe;
        probe.connectToHost(address, port);
        return probe.waitForConnected(500);
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return reachable(QHostAddress::LocalHost); }, 60000));
    for (const QHostAddress& a : QNetworkInterface::allAddresses()) {
        if (!a.isLoopback() && a.protocol() == QAbstractSocket::IPv4Protocol) {
            EXPECT_FALSE(reachable(a)) << a.toString().toStdString();
        }
    }
    ASSERT_EQ(::kill(static_cast<pid_t>(client.processId()), SIGTERM), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return client.state() == QProcess::NotRunning; }, 60000));
    output.Read();
    EXPECT_EQ(client.exitCode(), 0);
}

// Output that nobody reads any more (a launcher's pipe closed) fails the
// program's writes; the program goes on serving and quits normally.
TEST(ClientProgram, ClosedOutputPipeDoesNotEndIt)
{
    ClientHome home;
    ASSERT_TRUE(home.home.isValid());
    const QByteArray fifo = QFile::encodeName(home.home.path() + QStringLiteral("/output"));
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    QProcess client;
    client.setProcessEnvironment(home.Environment());
    // Both streams go into the pipe this test reads, then closes.
    client.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exec \"$0\" >\"$1\" 2>&1"),
                                             QStringLiteral(VELBROOK_CLIENT_PROGRAM), QFile::decodeName(fifo)});
    ASSERT_TRUE(client.waitForStarted(30000));
    const int reader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    QByteArray seen;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            char buf[4096];
            const ssize_t n = ::read(reader, buf, sizeof buf);
            if (n > 0)
                seen.append(buf, int(n));
            return seen.contains("StartHttpdServer 0");
        },
        60000))
        << seen.toStdString();
    ::close(reader);
    // Every answered request writes lines to the closed pipe.
    ApiClient api(home.apiPort, home.CertificateFile());
    // (a write that killed it would show as a crash at the end)
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(api.Get(Api("app")).status, 200) << i;
    ASSERT_EQ(client.state(), QProcess::Running);
    ASSERT_EQ(::kill(static_cast<pid_t>(client.processId()), SIGTERM), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return client.state() == QProcess::NotRunning; }, 60000));
    EXPECT_EQ(client.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(client.exitCode(), 0);
}

// The program holds the session manager's lock against idle sleep from its
// start to its exit: taken once (login1 on a bus of the test's own, as the
// system bus), open while the program runs, closed when it has quit.
TEST(ClientProgram, HoldsTheIdleSleepLockWhileItRuns)
{
    PrivateBus bus;
    ASSERT_TRUE(bus.Start());
    FakeLogin1 login1(bus.Address());
    ASSERT_TRUE(login1.Start());
    ClientHome home;
    ASSERT_TRUE(home.home.isValid());
    QProcessEnvironment env = home.Environment();
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), bus.Address());
    QProcess client;
    client.setProcessEnvironment(env);
    client.start(QStringLiteral(VELBROOK_CLIENT_PROGRAM), QStringList());
    ASSERT_TRUE(client.waitForStarted(30000));
    ProgramOutput output{client, {}, {}};
    ASSERT_TRUE(output.WaitForErr("Power Management set: 0", 60000)) << output.err.toStdString();
    const QList<FakeLogin1::Call> calls = login1.Calls();
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].what, QStringLiteral("idle:sleep"));
    EXPECT_EQ(calls[0].who, QStringLiteral("Velbrook Client"));
    EXPECT_TRUE(calls[0].why.contains(QStringLiteral("transfers"))) << calls[0].why.toStdString();
    EXPECT_EQ(calls[0].mode, QStringLiteral("block"));
    EXPECT_TRUE(login1.Held(0));

    // Still held once the program is up and serving.
    ASSERT_TRUE(output.WaitForErr("CLoginUI shown", 60000)) << output.err.toStdString();
    ApiClient api(home.apiPort, home.CertificateFile());
    EXPECT_EQ(api.Get(Api("app")).status, 200);
    EXPECT_TRUE(login1.Held(0));
    EXPECT_EQ(login1.Calls().size(), 1);

    ASSERT_TRUE(TerminateAndWait(client, 60000));
    EXPECT_EQ(client.exitCode(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !login1.Held(0); }, 60000));
}

// In browser mode no window shows on activation; where no tray can bring
// the program back (Xvfb has no tray host), a plain second launch shows the
// login window, in browser mode, and ends.
TEST(ClientProgram, PlainSecondLaunchShowsTheLoginWindowInBrowserMode)
{
    ClientHome home;
    ASSERT_TRUE(home.home.isValid());
    QProcess client;
    client.setProcessEnvironment(home.Environment());
    client.start(QStringLiteral(VELBROOK_CLIENT_PROGRAM), {QStringLiteral("velbrook://open?from=browser")});
    ASSERT_TRUE(client.waitForStarted(30000));
    ProgramOutput output{client, {}, {}};
    ASSERT_TRUE(output.WaitForErr("StartHttpdServer 0", 60000)) << output.err.toStdString();

    QProcess second;
    second.setProcessEnvironment(home.Environment());
    second.start(QStringLiteral(VELBROOK_CLIENT_PROGRAM), QStringList());
    ASSERT_TRUE(second.waitForStarted(30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.state() == QProcess::NotRunning; }, 60000));
    EXPECT_EQ(second.exitCode(), 0);

    ASSERT_TRUE(output.WaitForErr("CLoginUI shown", 60000)) << output.err.toStdString();
    EXPECT_FALSE(output.err.contains("handle_load")) << output.err.toStdString();
    // (the window's first frame is on screen once it has been said)
    EXPECT_TRUE(WaitForScreen([](const QImage& screen) { return screen.pixelColor(100, 100) != QColor(Qt::black); },
                              60000));
    EXPECT_TRUE(SaveScreenImage(QStringLiteral("client-second-launch-login-window-browser-mode")));

    ASSERT_TRUE(TerminateAndWait(client, 60000));
    EXPECT_EQ(client.exitCode(), 0);
}
