// velbrook-client: the desktop client program.
#include "platform/launch_events.h"
#include "platform/quit_signals.h"
#include "platform/single_instance.h"
#include "platform/sleep_inhibitor.h"
#include "shell/CApplication.h"
#include "shell/CLoginUI.h"
#include "shell/CMainWindow.h"
#include "shell/ShellGlobals.h"

#include <QDBusConnection>
#include <QDebug>
#include <QFont>

#include <csignal>
#include <unistd.h>

int main(int argc, char** argv)
{
    // A closed output pipe or peer socket must fail the write, not end the
    // program in the middle of a transfer.
    std::signal(SIGPIPE, SIG_IGN);
    // The browser engine shares its OpenGL contexts with the widgets; this
    // must be set before the application object exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // The engine's sandbox refuses to run as root.
    const bool asRoot = geteuid() == 0;
    if (asRoot)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");

    CApplication app(argc, argv);
    // Ties the windows to the installed desktop entry (Wayland's app id).
    QGuiApplication::setDesktopFileName(QStringLiteral("velbrook-client"));
    if (asRoot)
        qDebug() << "running as root: the browser engine's sandbox is switched off";
    QGuiApplication::setQuitOnLastWindowClosed(false);

    // A second launch hands its document to the running client and ends.
    SingleInstance instance;
    const QString document = LaunchDocument(QCoreApplication::arguments());
    if (instance.ForwardToRunning(document))
        return 0;
    if (!instance.Listen())
        qDebug() << "second-launch channel not available";
    QuitSignals quitSignals(&app);

    // Held for the whole run: transfers must not stop because the machine
    // went to sleep while idle. Closed when main returns.
    SleepInhibitor sleepInhibitor;
    sleepInhibitor.Take(QDBusConnection::systemBus(), QStringLiteral("Velbrook Client"),
                        QObject::tr("Velbrook is active") + QStringLiteral(": file transfers keep running"));

    QFont font(QStringLiteral("Microsoft YaHei"));
    font.setPixelSize(14);
    QApplication::setFont(font);

    auto* mw = new CMainWindow;
    g_mw = mw;
    auto* login = new CLoginUI;
    mw->handle_setLoginUI(login);
    mw->handle_createMainWindow();
    mw->slot_switch_language(mw->language());
    mw->handle_createHalvoCore();
    mw->handle_show(&app);
    // A later launch: its document and activation are posted to the
    // application; a plain one may also have to bring a window back.
    QObject::connect(&instance, &SingleInstance::forwarded, mw, &CMainWindow::handle_secondLaunch);

    // What macOS hands a program at launch: the document, then activation.
    PostLaunchDocument(&app, QCoreApplication::arguments());
    PostLaunchActivation(&app);
    return app.exec();
}
