#include "shell/DropScript.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

DroppedItem DroppedItemOf(const QUrl& url)
{
    DroppedItem item;
    item.path = url.toLocalFile();
    if (!item.path.isEmpty() && QFileInfo(item.path).isDir()) {
        item.kind = QStringLiteral("folder");
        if (item.path.size() > 1 && item.path.endsWith(QLatin1Char('/')))
            item.path.chop(1);
    } else {
        item.kind = QStringLiteral("file");
    }
    return item;
}

QString DropScript(const DroppedItem& item)
{
    // A JSON array of two strings is the argument list in brackets. JSON
    // leaves U+2028 and U+2029 raw, which older script engines end a line at.
    QString args = QString::fromUtf8(
        QJsonDocument(QJsonArray{item.kind, item.path}).toJson(QJsonDocument::Compact));
    args.replace(QChar(0x2028), QStringLiteral("\\u2028"));
    args.replace(QChar(0x2029), QStringLiteral("\\u2029"));
    return QStringLiteral("HalvoDrage(") + args.mid(1, args.size() - 2) + QStringLiteral(")");
}
