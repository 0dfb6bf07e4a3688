// The tray icon's place in the shut-down.
#include "shell/CMainWindow.h"

void CMainWindow::handle_deleteTray()
{
    // The tray icon is created with the dialogs; until then there is none.
}
