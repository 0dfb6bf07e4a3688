/*
 * Routes modal dialogs and external URLs through two replaceable functions that start empty; while
 * one is empty, the real Qt call is made.
 */
#include "shell/DialogSeams.h"

#include <QDesktopServices>
#include <QDialog>
#include <QUrl>

namespace {

std::function<int(QDialog*)>& DialogHook()
{
    // Built at first use, so setting a hook does not depend on static initialisation order.
    static std::function<int(QDialog*)> hook;
    return hook;
}

std::function<bool(const QUrl&)>& UrlHook()
{
    static std::function<bool(const QUrl&)> hook;
    return hook;
}

} // namespace

int RunDialog(QDialog* dialog)
{
    if (DialogHook())
        return DialogHook()(dialog);
    return dialog->exec();
}

bool OpenExternalUrl(const QUrl& url)
{
    if (UrlHook())
        return UrlHook()(url);
    return QDesktopServices::openUrl(url);
}

void SetRunDialogHook(std::function<int(QDialog*)> hook)
{
    DialogHook() = std::move(hook);
}

void SetOpenUrlHook(std::function<bool(const QUrl&)> hook)
{
    UrlHook() = std::move(hook);
}
