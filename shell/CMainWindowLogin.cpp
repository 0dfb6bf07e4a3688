// Switching between the two windows on login and on return.
#include "shell/CMainWindow.h"

#include "platform/menu_bar_owner.h"
#include "shell/CLoginUI.h"

#include <QAction>
#include <QMenu>

void CMainWindow::handle_alreay_login()
{
    m_loggedIn = true;
    if (m_login)
        m_login->hide();
    GiveMenuBar(this, m_menuBar);
    showMaximized();
    m_actExitServer->setVisible(true);
    if (m_login)
        m_login->handle_deal_account(m_serverName, m_serverUrl);
    // The exclusive group leaves at most one entry checked.
    for (QAction* a : m_serverMenu->actions()) {
        if (a != m_actExitServer.get() && a->toolTip() == m_serverUrl)
            a->setChecked(true);
    }
}

void CMainWindow::slot_return()
{
    m_loggedIn = false;
    if (m_login)
        m_login->handle_Init();
    hide();
    if (m_login)
        GiveMenuBar(m_login, m_menuBar);
    m_actExitServer->setVisible(false);
    for (QAction* a : m_serverMenu->actions())
        a->setChecked(false);
}
