// One saved server, and the "name (url)" text under which the chooser, the
// list rows and the Server menu show it.
#ifndef VELBROOK_SHELL_SERVERENTRY_H
#define VELBROOK_SHELL_SERVERENTRY_H

#include <QString>
#include <QVector>

struct ServerEntry {
    QString name;   // the alias the user gave the server
    QString url;    // base URL; identifies the entry
    bool isDefault = false;
};

using ServerList = QVector<ServerEntry>;

// "name (url)".
QString ServerText(const QString& name, const QString& url);

// Cuts a chooser text back into name and URL at the last "(" and the last
// ")". A text without brackets gives the whole text as both.
struct ServerTextParts {
    QString name;
    QString url;
};
ServerTextParts SplitServerText(const QString& text);

// Index of the first entry whose URL equals url, or -1.
int FindServerByUrl(const ServerList& list, const QString& url);

#endif
