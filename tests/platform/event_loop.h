// The application's event loop in tests. The program quits by ending
// QCoreApplication::exec(); a quit asked for while no exec() runs leaves
// the application quitting, and every later event loop (modal dialogs,
// menus, QSignalSpy::wait) then returns at once. Tests that quit the
// application run it here, the way the program runs it.
#ifndef VELBROOK_TESTS_EVENT_LOOP_H
#define VELBROOK_TESTS_EVENT_LOOP_H

#include <functional>

// Runs QCoreApplication::exec() with start called from inside it; true when
// the loop ended by itself (something quit the application) within ms.
bool ExitsTheEventLoop(const std::function<void()>& start, int ms = 30000);

// Whether a quit is pending that no exec() has taken.
bool ApplicationIsQuitting();

// Takes such a pending quit, so later event loops run again.
void RecoverFromQuit();

#endif
