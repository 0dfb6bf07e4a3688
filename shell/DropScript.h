// The page call made for one item dropped on the embedded browser.
#ifndef VELBROOK_SHELL_DROPSCRIPT_H
#define VELBROOK_SHELL_DROPSCRIPT_H

#include <QString>

class QUrl;

// "folder" and the folder's path without one trailing "/" (only when there
// is one), or "file" and the local path (empty for a link that is no file).
struct DroppedItem {
    QString kind;
    QString path;
};
DroppedItem DroppedItemOf(const QUrl& url);

// HalvoDrage(kind, path) with both arguments as JSON strings, so that any
// character of a name arrives unchanged.
QString DropScript(const DroppedItem& item);

#endif
