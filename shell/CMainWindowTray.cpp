// The tray icon's place in the start-up and the shut-down.
#include "shell/CMainWindow.h"

#include "shell/CMiniTray.h"

void CMainWindow::handle_createTray()
{
    // Shown whatever the MiniTray setting says; without a tray host it
    // simply does not appear (and does once a host comes up).
    m_tray.reset(new CMiniTray);
    m_tray->setVisible(true);
}

void CMainWindow::handle_deleteTray()
{
    m_tray.reset();
}
