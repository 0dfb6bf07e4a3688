/*
 * Works out where the release manifest lies and what an answer to it means. ReadUpdateAnswer moves
 * the kind from Failed through Unusable to Latest or Newer as its checks pass. The download URL is
 * copied as sent; IsOpenableDownloadUrl is the test to make before opening it.
 */
#include "shell/ReleaseManifest.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#ifndef VELBROOK_RELEASE_HOST
#define VELBROOK_RELEASE_HOST ""
#endif

QString ReleaseServerHost()
{
    // A variable that is set but empty still overrides the build's host.
    if (qEnvironmentVariableIsSet("VELBROOK_RELEASE_HOST"))
        return qEnvironmentVariable("VELBROOK_RELEASE_HOST");
    return QStringLiteral(VELBROOK_RELEASE_HOST);
}

QUrl ReleaseManifestUrl()
{
    const QString host = ReleaseServerHost();
    // Extra parts in the host text show up after parsing: "host/x" changes the path, "user@host"
    // fills the user info.
    QUrl url(QStringLiteral("https://") + host + QStringLiteral("/enterprise/release/3.0/version.json"),
             QUrl::StrictMode);
    // The setting names a server, nothing more: no user, path or query of
    // its own may ride along.
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty()
        || url.path() != QLatin1String("/enterprise/release/3.0/version.json") || url.hasQuery()
        || url.hasFragment())
        return QUrl();
    return url;
}

QString ReleaseManifestKey()
{
#ifdef Q_OS_MACOS
    return QStringLiteral("mac");
#else
    return QStringLiteral("linux");
#endif
}

UpdateAnswer ReadUpdateAnswer(int status, const QByteArray& body, const QString& clientVersion)
{
    UpdateAnswer answer;
    answer.clientVersion = clientVersion.split(QLatin1Char(' ')).first();
    if (status != 200)
        return answer; // Failed, whatever the body says
    answer.kind = UpdateAnswer::Unusable;

    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (doc.isNull() || !doc.isObject())
        return answer;
    // A missing or non-object entry reads as an empty one: no version.
    const QJsonObject entry = doc.object().value(ReleaseManifestKey()).toObject();
    answer.serverVersion = entry.value(QStringLiteral("version")).toString().split(QLatin1Char(' ')).first();
    answer.downloadUrl = entry.value(QStringLiteral("downloadUrl")).toString();
    qDebug() << "sVersionServer" << answer.serverVersion;
    qDebug() << "sVersionClient" << answer.clientVersion;

    const QStringList server = answer.serverVersion.split(QLatin1Char('.'));
    const QStringList client = answer.clientVersion.split(QLatin1Char('.'));
    // Splitting an empty version gives one empty part, so a missing entry ends here as Unusable,
    // as "3.1" does.
    if (server.size() < 3 || client.size() < 3)
        return answer;
    answer.kind = UpdateAnswer::Latest;
    // The first difference decides: server 3.1.0 against client 3.0.9 is Newer at the second part,
    // and the third is not compared. An older server version stays Latest.
    for (int i = 0; i < 3; ++i) {
        const int s = server.at(i).toInt();
        const int c = client.at(i).toInt();
        if (s != c) {
            if (s > c)
                answer.kind = UpdateAnswer::Newer;
            break;
        }
    }
    return answer;
}

bool IsOpenableDownloadUrl(const QString& url)
{
    // Strict mode rejects malformed text instead of repairing it.
    const QUrl u(url, QUrl::StrictMode);
    return u.isValid() && u.scheme() == QLatin1String("https") && !u.host().isEmpty();
}
