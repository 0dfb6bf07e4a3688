#include "httpd/origin_policy.h"

#include <QUrl>

#include <cstring>
#include <mutex>

namespace {

int DefaultPort(const QString& scheme)
{
    return scheme == QLatin1String("https") ? 443 : 80;
}

QString Compose(const QString& scheme, const QString& host, int port)
{
    QString out = scheme + QLatin1String("://") + host;
    if (port != DefaultPort(scheme))
        out += QLatin1Char(':') + QString::number(port);
    return out;
}

bool ValidHostText(const QString& host)
{
    if (host.isEmpty())
        return false;
    if (host.startsWith(QLatin1Char('['))) {
        if (!host.endsWith(QLatin1Char(']')) || host.size() < 3)
            return false;
        for (int i = 1; i + 1 < host.size(); ++i) {
            const QChar c = host.at(i);
            if (!(c.isDigit() || (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
                  c == QLatin1Char(':') || c == QLatin1Char('.')))
                return false;
        }
        return true;
    }
    for (const QChar c : host) {
        if (!(c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('.') ||
              c == QLatin1Char('_')) || c.unicode() > 0x7f)
            return false;
    }
    return true;
}

}  // namespace

QString NormalizeOrigin(const QString& text)
{
    const QString lower = text.trimmed().toLower();
    QString scheme;
    if (lower.startsWith(QLatin1String("https://")))
        scheme = QStringLiteral("https");
    else if (lower.startsWith(QLatin1String("http://")))
        scheme = QStringLiteral("http");
    else
        return QString();
    const QString rest = lower.mid(scheme.size() + 3);
    if (rest.isEmpty() || rest.contains(QLatin1Char('/')) || rest.contains(QLatin1Char('@')) ||
        rest.contains(QLatin1Char('?')) || rest.contains(QLatin1Char('#')))
        return QString();
    QString host = rest;
    int port = DefaultPort(scheme);
    const int bracket = rest.lastIndexOf(QLatin1Char(']'));
    const int colon = rest.lastIndexOf(QLatin1Char(':'));
    if (colon > bracket) {
        host = rest.left(colon);
        const QString portText = rest.mid(colon + 1);
        bool ok = false;
        port = portText.toInt(&ok, 10);
        if (!ok || portText.isEmpty() || portText.startsWith(QLatin1Char('+')) ||
            portText.startsWith(QLatin1Char('-')) || port < 1 || port > 65535)
            return QString();
    }
    if (!ValidHostText(host))
        return QString();
    return Compose(scheme, host, port);
}

QString OriginOfUrl(const QString& url)
{
    const QUrl u(url.trimmed());
    const QString scheme = u.scheme().toLower();
    if (!u.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        u.host().isEmpty())
        return QString();
    QString host = u.host(QUrl::FullyEncoded).toLower();
    if (host.contains(QLatin1Char(':')))
        host = QLatin1Char('[') + host + QLatin1Char(']');
    return NormalizeOrigin(Compose(scheme, host, u.port(DefaultPort(scheme))));
}

QString OriginOfServer(bool https, const QString& domain, int port)
{
    const QString scheme = https ? QStringLiteral("https") : QStringLiteral("http");
    QString host = domain.trimmed().toLower();
    if (host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('[')))
        host = QLatin1Char('[') + host + QLatin1Char(']');
    if (port <= 0)
        port = DefaultPort(scheme);
    return NormalizeOrigin(Compose(scheme, host, port));
}

bool HostNamesLocalApi(const char* host, const QString& hostName, int port)
{
    if (host == nullptr)
        return false;
    const QString text = QString::fromUtf8(host).trimmed().toLower();
    const QString suffix = QLatin1Char(':') + QString::number(port);
    if (!text.endsWith(suffix))
        return false;
    const QString name = text.left(text.size() - suffix.size());
    return name == QLatin1String("localhost") || name == QLatin1String("127.0.0.1") ||
           name == QLatin1String("[::1]") || (!hostName.isEmpty() && name == hostName.toLower());
}

void OriginPolicy::SetSavedServers(const QStringList& serverUrls)
{
    QSet<QString> origins;
    for (const QString& url : serverUrls) {
        const QString o = OriginOfUrl(url);
        if (!o.isEmpty())
            origins.insert(o);
    }
    std::unique_lock<std::shared_mutex> lock(m_lock);
    m_saved = origins;
}

void OriginPolicy::SetExtra(const QStringList& list)
{
    QSet<QString> origins;
    for (const QString& text : list) {
        const QString o = NormalizeOrigin(text);
        if (!o.isEmpty())
            origins.insert(o);
    }
    std::unique_lock<std::shared_mutex> lock(m_lock);
    m_extra = origins;
}

void OriginPolicy::SetSessionServer(const QString& origin)
{
    std::unique_lock<std::shared_mutex> lock(m_lock);
    m_session = NormalizeOrigin(origin);
}

void OriginPolicy::Clear()
{
    std::unique_lock<std::shared_mutex> lock(m_lock);
    m_saved.clear();
    m_extra.clear();
    m_session.clear();
}

bool OriginPolicy::Allowed(const char* origin, bool sessionActive) const
{
    if (origin == nullptr)
        return false;
    const QString o = NormalizeOrigin(QString::fromUtf8(origin));
    if (o.isEmpty())
        return false;
    std::shared_lock<std::shared_mutex> lock(m_lock);
    return m_saved.contains(o) || m_extra.contains(o) ||
           (sessionActive && !m_session.isEmpty() && o == m_session);
}
