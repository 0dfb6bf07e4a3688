#include "shell/ServerListFile.h"

#include <QDomDocument>
#include <QFile>
#include <QSaveFile>
#include <QXmlStreamWriter>

int ReadServerListFile(const QString& path, ServerList& list)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray bytes = file.readAll();
    file.close();

    QDomDocument doc;
    if (!doc.setContent(bytes))
        return -2;

    // A flat walk over the elements: the name and default flag carry over
    // from one Server to the next, and a URL element completes an entry.
    QString name;
    bool isDefault = false;
    bool defaultSeen = false;
    QDomElement current = doc.documentElement();
    while (!current.isNull()) {
        QDomElement next = current.firstChildElement();
        if (next.isNull())
            next = current.nextSiblingElement();
        if (next.isNull())
            next = current.parentNode().toElement().nextSiblingElement();
        current = next;
        if (current.isNull())
            break;

        const QString tag = current.tagName();
        if (tag == QLatin1String("Default")) {
            isDefault = current.text() == QLatin1String("true");
            defaultSeen = true;
        } else if (tag == QLatin1String("Name")) {
            name = current.text();
        } else if (tag == QLatin1String("URL")) {
            if (!defaultSeen)
                isDefault = false;
            list.append(ServerEntry{name, current.text(), isDefault});
        }
    }
    return 0;
}

QByteArray ServerListXml(const ServerList& list)
{
    QByteArray bytes;
    QXmlStreamWriter xml(&bytes);
    xml.setAutoFormatting(true);
    xml.writeStartDocument();
    xml.writeStartElement(QStringLiteral("ServerList"));
    for (const ServerEntry& e : list) {
        xml.writeStartElement(QStringLiteral("Server"));
        xml.writeTextElement(QStringLiteral("Default"),
                             e.isDefault ? QStringLiteral("true") : QStringLiteral("false"));
        xml.writeTextElement(QStringLiteral("Name"), e.name);
        xml.writeTextElement(QStringLiteral("URL"), e.url);
        xml.writeEndElement();
    }
    xml.writeEndElement();
    xml.writeEndDocument();
    return bytes;
}

bool WriteServerListFile(const QString& path, const ServerList& list)
{
    // Written beside the old file and renamed over it, so a full disk or a
    // crash never leaves an empty or cut list behind.
    QSaveFile file(path);
    // Owner-only, like everything in the data folder (set on the new file
    // before it replaces the old one).
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return false;
    const QByteArray bytes = ServerListXml(list);
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}
