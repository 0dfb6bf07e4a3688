// Which web origins may use the local API and which Host headers name it.
#ifndef VELBROOK_HTTPD_ORIGIN_POLICY_H
#define VELBROOK_HTTPD_ORIGIN_POLICY_H

#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <shared_mutex>

// "scheme://host[:port]" in lower case, the port left out when it is the
// scheme's default; empty when text is not an http or https origin (a
// path, user info, "null" or a bad port make it none).
QString NormalizeOrigin(const QString& text);
// The origin of a server address such as "https://files.example.com/app";
// empty when it has none.
QString OriginOfUrl(const QString& url);
// The origin of the server that a session was activated with.
QString OriginOfServer(bool https, const QString& domain, int port);

// Whether a Host header names the local API: its host name, localhost,
// 127.0.0.1 or [::1], with the port it listens on (case-insensitive).
bool HostNamesLocalApi(const char* host, const QString& hostName, int port);

// The allowed origins, read by connection threads and changed by the
// desktop shell and the activation route.
class OriginPolicy {
public:
    OriginPolicy();
    void SetSavedServers(const QStringList& serverUrls);
    void SetExtra(const QStringList& origins);
    void SetSessionServer(const QString& origin);
    void Clear();
    // origin as sent; sessionActive: whether the session's server counts.
    bool Allowed(const char* origin, bool sessionActive) const;

private:
    mutable std::shared_mutex m_lock;
    QSet<QString> m_saved;
    QSet<QString> m_extra;
    QString m_session;
    // A number of this policy's present state, new with every change
    // (taken under the lock, read without it).
    std::atomic<unsigned long long> m_state;
};

#endif
