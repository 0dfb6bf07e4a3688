// The shell's two process-wide values.
#ifndef VELBROOK_SHELL_SHELLGLOBALS_H
#define VELBROOK_SHELL_SHELLGLOBALS_H

class CMainWindow;

// The one main window; set right after it is built and never changed.
extern CMainWindow* g_mw;

// True once the program runs in browser mode (the web application in an
// ordinary browser, no window of ours on activation).
extern bool g_isBrowseStartup;

#endif
