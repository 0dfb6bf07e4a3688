/*
 * Storage for the shell's shared values: null and false until assigned.
 */
#include "shell/ShellGlobals.h"

CMainWindow* g_mw = nullptr;
bool g_isBrowseStartup = false;
