#include "shell/ServerEntry.h"

QString ServerText(const QString& name, const QString& url)
{
    return name + QStringLiteral(" (") + url + QStringLiteral(")");
}

ServerTextParts SplitServerText(const QString& text)
{
    const int open = text.lastIndexOf(QLatin1Char('('));
    const int close = text.lastIndexOf(QLatin1Char(')'));
    // QString::mid takes the rest of the text for a negative length, which
    // is what makes a text without brackets come back whole.
    return {text.mid(0, open - 1), text.mid(open + 1, close - open - 1)};
}

int FindServerByUrl(const ServerList& list, const QString& url)
{
    for (int i = 0; i < list.size(); ++i) {
        if (list[i].url == url)
            return i;
    }
    return -1;
}
