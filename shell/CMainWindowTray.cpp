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

// The rest of the shut-down comes with the program's lifecycle; until then
// the exit removes the tray and is recorded.
void CMainWindow::handle_exit_application()
{
    handle_deleteTray();
    handle_recordPending(QStringLiteral("handle_exit_application"));
}
