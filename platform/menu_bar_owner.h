// On macOS the menu bar is the screen's; here it is drawn inside the window
// it is set on. The client has one menu bar and hands it between its main
// window and its login window; the window giving it up lets go of it
// without deleting it.
#ifndef VELBROOK_PLATFORM_MENU_BAR_OWNER_H
#define VELBROOK_PLATFORM_MENU_BAR_OWNER_H

class QMainWindow;
class QMenuBar;

// Sets bar on window. Never deletes bar; a different bar window held
// before is released by Qt as usual.
void GiveMenuBar(QMainWindow* window, QMenuBar* bar);

#endif
