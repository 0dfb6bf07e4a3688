// The desktop shell's answer to an activation from an ordinary browser: the
// main window gives up its embedded browser. The shell registers
// func_browserActive with the core at start-up.
#ifndef VELBROOK_PLATFORM_BROWSER_ACTIVE_H
#define VELBROOK_PLATFORM_BROWSER_ACTIVE_H

#include <functional>

// Calls the registered target when there is one, else does nothing; never
// fails. Called on a local API thread: the target must only post to the
// GUI thread (a queued signal) and return.
void func_browserActive();

// The main window attaches here (emitting its browser-active signal) and
// detaches with null when it goes.
void SetBrowserActiveTarget(std::function<void()> target);

#endif
