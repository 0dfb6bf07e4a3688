// How the shell runs a modal dialog and opens a URL in the user's browser.
// Both go through here so tests can watch them without blocking: a hook,
// when set, runs instead of QDialog::exec or QDesktopServices::openUrl.
// GUI thread only.
#ifndef VELBROOK_SHELL_DIALOGSEAMS_H
#define VELBROOK_SHELL_DIALOGSEAMS_H

#include <functional>

class QDialog;
class QUrl;

// Runs the dialog modally (exec) and returns its result.
int RunDialog(QDialog* dialog);
// Opens the URL with the desktop's handler; false when that failed.
bool OpenExternalUrl(const QUrl& url);

// Test hooks; an empty function restores the real behaviour.
void SetRunDialogHook(std::function<int(QDialog*)> hook);
void SetOpenUrlHook(std::function<bool(const QUrl&)> hook);

#endif
