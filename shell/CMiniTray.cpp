#include "shell/CMiniTray.h"

#include "shell/CLoginUI.h"
#include "shell/CMainWindow.h"
#include "shell/DialogLook.h"
#include "shell/ShellGlobals.h"

#include <QAction>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QTimer>

CMiniTray::CMiniTray(QObject* parent)
    : QSystemTrayIcon(parent), m_menu(new QMenu), m_quit(new QAction)
{
    setToolTip(QStringLiteral("Velbrook Client"));
    m_quit->setText(ShellText(&CText::Exit));
    // Not installed as the context menu: the activation pops it up.
    m_menu->addAction(m_quit.get());
    connect(this, SIGNAL(activated(QSystemTrayIcon::ActivationReason)), this,
            SLOT(slot_activatedSysTrayIcon(QSystemTrayIcon::ActivationReason)));
    connect(m_quit.get(), SIGNAL(triggered(bool)), this, SLOT(slot_actExit()));
    setIcon(QIcon(QStringLiteral(":/resource/image/app_icon.svg")).pixmap(64, 64));
}

CMiniTray::~CMiniTray() = default;

void CMiniTray::handle_translator()
{
    m_quit->setText(ShellText(&CText::Exit));
}

void CMiniTray::slot_activatedSysTrayIcon(QSystemTrayIcon::ActivationReason act)
{
    switch (act) {
    case QSystemTrayIcon::Context:
        m_menu->exec(QCursor::pos());
        break;
    case QSystemTrayIcon::Trigger: {
        if (!g_mw)
            break;
        QWidget* w = g_mw->isLoggedIn() || !g_mw->loginUI() ? static_cast<QWidget*>(g_mw)
                                                             : g_mw->loginUI();
        w->raise();
        w->activateWindow();
        w->show();
        break;
    }
    default:
        break;
    }
}

void CMiniTray::slot_actExit()
{
    // The exit deletes this tray while its menu's signal is still being
    // delivered, so it runs once control is back in the event loop; the
    // main window, not this object, is the context of that call.
    if (CMainWindow* mw = g_mw)
        QTimer::singleShot(0, mw, [mw] { mw->handle_exit_application(); });
}
