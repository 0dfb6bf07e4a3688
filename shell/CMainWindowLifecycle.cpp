// The main window as the application's controller: creating the transfer
// core and the local API, the first connection, which window activation
// shows, browser mode, server switch and exit, and the one shut-down path.
#include "shell/CMainWindow.h"

#include "core/base/build_identity.h"
#include "core/halvo_core.h"
#include "gates/HalvoPortal.h"
#include "httpd/halvo_httpd.h"
#include "platform/browser_active.h"
#include "platform/menu_bar_owner.h"
#include "shell/CApplication.h"
#include "shell/CLoginUI.h"
#include "shell/CWebEnginePage.h"
#include "shell/CWebEngineView.h"
#include "shell/ShellGlobals.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QSslCertificate>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>

namespace {

// Lets tests run clients side by side; the port is 8887 + the offset.
const char kPortOffsetSetting[] = "VELBROOK_API_PORT_OFFSET";
const int kDefaultPortOffset = 1000;
const int kGateTeardownTimeoutMs = 10000;

int PortOffset()
{
    bool ok = false;
    const int offset = qEnvironmentVariableIntValue(kPortOffsetSetting, &ok);
    return ok ? offset : kDefaultPortOffset;
}

}  // namespace

void CMainWindow::handle_createHalvoCore()
{
    m_core = new HalvoCore(QString::fromLatin1(BuildAppKey()), 1, nullptr);
    // The transfer gates' facade; its gate thread follows the core's
    // session from here on. Like the core it lives as long as the process.
    m_portal = new HalvoPortal(m_core, nullptr);
    // The exit waits for the gate teardown that its session close starts.
    HGateWorkThread* gates = m_portal->WorkThread();
    handle_setGateTeardownWait([gates](int timeoutMs) { return gates->WaitSessionWork(timeoutMs); });
    m_httpd = new HalvoHttpd(m_core, m_portal);
    connect(m_core, SIGNAL(sig_languageChanged(int)), this, SLOT(slot_switch_language(int)));

    SetBrowserActiveTarget([this] { emit sig_browserActive(); });
    m_core->RegisterBrowserActive(func_browserActive);

    // A saved server's page may call the local API before any activation.
    handle_handServersToHttpd();
    const int offset = PortOffset();
    const int started = m_httpd->StartHttpdServer(offset);
    qDebug() << "RegisterBrowserActive StartHttpdServer" << started << "Velbrook Client"
             << 8887 + offset;
    if (started == 0) {
        QFile certFile(m_httpd->CertificateFile());
        QByteArray der;
        if (certFile.open(QIODevice::ReadOnly)) {
            const QList<QSslCertificate> certs = QSslCertificate::fromData(certFile.readAll());
            if (!certs.isEmpty())
                der = certs.first().toDer();
        }
        CWebEnginePage::SetLocalApiCertificate(
            der,
            {m_httpd->Config().hostName, QStringLiteral("localhost"), QStringLiteral("127.0.0.1"),
             QStringLiteral("::1")},
            m_httpd->Port());
    }

    QString coreVersion, libraryVersion, engineVersion;
    const int r = m_core->GetAppVersion(coreVersion, libraryVersion, engineVersion);
    qDebug() << "GetAppVersion" << r << coreVersion << libraryVersion << engineVersion;
}

void CMainWindow::handle_handServersToHttpd()
{
    if (!m_httpd)
        return;
    QStringList urls;
    for (const ServerEntry& e : m_servers)
        urls << e.url;
    m_httpd->SetSavedServers(urls);
}

void CMainWindow::handle_show(CApplication* cpp)
{
    if (m_login)
        GiveMenuBar(m_login, m_menuBar);
    if (cpp)
        connect(cpp, SIGNAL(sig_browserStartup(QString)), this, SLOT(slot_show()));
    if (m_login)
        m_login->handle_switch_brower_model(false);
    handle_delayLogin();
}

void CMainWindow::handle_delayLogin()
{
    m_delayLoginTimer = new QTimer;
    connect(m_delayLoginTimer, SIGNAL(timeout()), this, SLOT(slot_delayLogin()));
    m_delayLoginTimer->start(100);
}

void CMainWindow::slot_delayLogin()
{
    if (m_delayLoginTimer) {
        m_delayLoginTimer->stop();
        disconnect(m_delayLoginTimer, nullptr, this, nullptr);
        delete m_delayLoginTimer;
        m_delayLoginTimer = nullptr;
    }
    // Said, so a start can be followed from outside.
    if (g_isBrowseStartup) {
        qDebug() << "slot_delayLogin: browser mode, no connection";
        return;
    }
    qDebug() << "slot_delayLogin";
    handle_default_connect();
}

void CMainWindow::handle_default_connect()
{
    for (const ServerEntry& e : m_servers) {
        if (e.isDefault) {
            handle_load(e.name, e.url, true);
            return;
        }
    }
}

// Started by a browser's activation, or switched to it in the login window.
bool CMainWindow::InBrowserMode() const
{
    return g_isBrowseStartup || (m_login && m_login->isBrowserMode());
}

bool CMainWindow::eventFilter(QObject* obj, QEvent* e)
{
    if (e->type() == QEvent::ApplicationActivate) {
        // On X11 our own popup (the tray menu) activates the application
        // too; showing a window then would close the popup under the user.
        const bool ownPopup = QApplication::activePopupWidget() != nullptr;
        if (!ownPopup && !InBrowserMode()) {
            if (m_loggedIn)
                setVisible(true);
            else if (m_login)
                m_login->show();
        }
    } else if (e->type() == QEvent::Close && obj == QCoreApplication::instance()) {
        handle_exit_application();
    }
    return false;
}

void CMainWindow::handle_secondLaunch(const QString& document)
{
    // A launch with a document (a velbrook: URL) is the ordinary browser's:
    // it stays in browser mode without a window, as its activation says.
    if (!document.isEmpty() || !m_login || !InBrowserMode())
        return;
    // With a tray host the tray is the way back to the program.
    if (m_tray && QSystemTrayIcon::isSystemTrayAvailable())
        return;
    m_login->show();
    m_login->raise();
    m_login->activateWindow();
}

void CMainWindow::slot_show()
{
    if (!m_login)
        return;
    m_login->handle_switch_brower_model(true);
    m_login->hide();
}

void CMainWindow::slot_browserActive()
{
    handle_destroyWebEngine();
    emit sig_return();
    if (m_login)
        m_login->handle_switch_brower_model(true);
}

void CMainWindow::slot_actServer()
{
    // The entry's object name is the server's name, its tooltip the URL.
    auto* entry = qobject_cast<QAction*>(sender());
    handle_destroyWebEngine();
    if (m_core)
        m_core->CloseActiveApp(19);
    if (entry)
        handle_load(entry->objectName(), entry->toolTip(), true);
}

void CMainWindow::slot_exitServer()
{
    handle_destroyWebEngine();
    if (m_core)
        m_core->CloseActiveApp(19);
    m_actExitServer->setVisible(false);
    slot_return();
    if (m_login)
        m_login->show();
}

void CMainWindow::handle_setGateTeardownWait(GateTeardownWait wait)
{
    m_gateTeardownWait = std::move(wait);
}

void CMainWindow::handle_exit_application()
{
    // The platform's quit and the tray's Quit may both arrive.
    if (m_exiting)
        return;
    m_exiting = true;
    handle_destroyWebEngine();
    handle_deleteTray();
    if (m_httpd)
        m_httpd->StopHttpdServer();
    if (m_core) {
        const int closed = m_core->CloseActiveApp(19);
        qDebug() << "CloseActiveApp 19" << closed;
    }
    // The session's close starts the gate teardown; no gate row may be
    // lost when main returns.
    if (m_gateTeardownWait && !m_gateTeardownWait(kGateTeardownTimeoutMs))
        qDebug() << "handle_exit_application: the gate teardown did not finish in time";
    std::printf("handle_exit_application\n");
    std::fflush(stdout);
    QCoreApplication::quit();
}
