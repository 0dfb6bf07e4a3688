/*
 * Decides which web origins and Host headers are accepted. Server addresses, extra entries and
 * Origin headers all pass through NormalizeOrigin, which gives one canonical text or an empty one,
 * so matching is plain string comparison. OriginPolicy keeps these texts under a shared lock and
 * gives its state a new number with each change, which lets Allowed reuse a thread's last verdict
 * without locking. The Host check is separate: a quick ASCII comparison first, then a full one on
 * Unicode text.
 */
#include "httpd/origin_policy.h"

#include <QUrl>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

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

// Expects lower-case text, as the bracketed form takes a to f but not A to F. The size check there
// turns away "[]".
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
        // isLetterOrNumber accepts letters of every script, so the 0x7f limit is what keeps the
        // host ASCII.
        if (!(c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('.') ||
              c == QLatin1Char('_')) || c.unicode() > 0x7f)
            return false;
    }
    return true;
}

char AsciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameIgnoringAsciiCase(const char* a, const char* b, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i]))
            return false;
    return true;
}

// The usual Host header, checked without building texts: one of the names
// in ASCII (any case) with the port. false says nothing; the full check
// decides then.
bool PlainHostNamesLocalApi(const char* host, const QString& hostName, int port)
{
    while (*host == ' ' || *host == '\t')
        ++host;
    std::size_t n = std::strlen(host);
    while (n > 0 && (host[n - 1] == ' ' || host[n - 1] == '\t'))
        --n;
    // The digit loop below writes nothing for zero or less, which would leave a bare colon as the
    // suffix.
    if (port <= 0)
        return false;
    // ":<port>" written backwards from the end of the buffer.
    char suffix[16];
    char* const end = suffix + sizeof suffix;
    char* p = end;
    // Port 8080 is written as 0, 8, 0, 8 towards the front, then the colon, so p points at ":8080"
    // with length 5. An int has at most 10 digits, so the buffer is large enough.
    for (int rest = port; rest > 0; rest /= 10)
        *--p = static_cast<char>('0' + rest % 10);
    *--p = ':';
    const std::size_t suffixLength = static_cast<std::size_t>(end - p);
    // Also refuses a header that is nothing but the port, and keeps the subtraction below from
    // wrapping. "localhost:8080" has 14 characters, which leaves 9 for the name.
    if (n <= suffixLength || std::memcmp(host + n - suffixLength, p, suffixLength) != 0)
        return false;
    n -= suffixLength;
    for (const char* name : {"localhost", "127.0.0.1", "[::1]"}) {
        if (std::strlen(name) == n && SameIgnoringAsciiCase(host, name, n))
            return true;
    }
    if (hostName.isEmpty() || static_cast<std::size_t>(hostName.size()) != n)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        const ushort c = hostName.at(static_cast<int>(i)).unicode();
        if (c >= 0x80 || AsciiLower(static_cast<char>(c)) != AsciiLower(host[i]))
            return false;
    }
    return true;
}

// Every policy's every state has its own number (a destroyed policy's
// numbers are never seen again), so a verdict kept with it stays true.
std::atomic<unsigned long long> g_policyStates{0};

// Counts before returning, so the first number is 1 and the 0 of a fresh Verdict matches no
// policy.
unsigned long long NewPolicyState()
{
    return ++g_policyStates;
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
    // Only a colon after the closing bracket starts a port. In "[::1]:8080" the bracket is at 4
    // and the colon at 5; in "[::1]" the last colon is at 2 and belongs to the address. With
    // neither present both are -1 and the default port stays.
    if (colon > bracket) {
        host = rest.left(colon);
        const QString portText = rest.mid(colon + 1);
        bool ok = false;
        port = portText.toInt(&ok, 10);
        // toInt accepts a sign, so "+80" has to be refused by its text.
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
    // The encoded form turns an international name into its ASCII spelling, which ValidHostText
    // requires. QUrl gives an IPv6 host without brackets, so they are put back before the port is
    // added.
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
    if (PlainHostNamesLocalApi(host, hostName, port))
        return true;
    // Reached when the quick check found no match, for instance because hostName has letters
    // outside ASCII, which need Unicode lower-casing.
    const QString text = QString::fromUtf8(host).trimmed().toLower();
    const QString suffix = QLatin1Char(':') + QString::number(port);
    if (!text.endsWith(suffix))
        return false;
    const QString name = text.left(text.size() - suffix.size());
    return name == QLatin1String("localhost") || name == QLatin1String("127.0.0.1") ||
           name == QLatin1String("[::1]") || (!hostName.isEmpty() && name == hostName.toLower());
}

// Replaces the whole set, dropping addresses without an origin. The parsing is done before the
// lock is taken, so readers wait only for the assignment.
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
    // Changed under the same lock as the set, so a reader holding the lock sees a number that fits
    // the contents.
    m_state = NewPolicyState();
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
    m_state = NewPolicyState();
}

void OriginPolicy::SetSessionServer(const QString& origin)
{
    std::unique_lock<std::shared_mutex> lock(m_lock);
    // Text that is no origin leaves this empty, which Allowed treats as having no session server.
    m_session = NormalizeOrigin(origin);
    m_state = NewPolicyState();
}

void OriginPolicy::Clear()
{
    std::unique_lock<std::shared_mutex> lock(m_lock);
    m_saved.clear();
    m_extra.clear();
    m_session.clear();
    m_state = NewPolicyState();
}

OriginPolicy::OriginPolicy() : m_state(NewPolicyState()) {}

bool OriginPolicy::Allowed(const char* origin, bool sessionActive) const
{
    if (origin == nullptr)
        return false;
    // A page sends the same Origin with every request: this thread's last
    // verdict holds while the policy is in the same state.
    struct Verdict {
        unsigned long long state = 0;
        bool session = false;
        std::string origin;
        bool allowed = false;
    };
    thread_local Verdict last;
    // The verdict is shared by all policies used on this thread; the state number tells them
    // apart. The text is compared as sent, so another spelling of the same origin is worked out
    // anew.
    if (last.state == m_state.load() && last.session == sessionActive && last.origin == origin)
        return last.allowed;
    const QString o = NormalizeOrigin(QString::fromUtf8(origin));
    std::shared_lock<std::shared_mutex> lock(m_lock);
    const bool allowed = !o.isEmpty() && (m_saved.contains(o) || m_extra.contains(o) ||
                                          (sessionActive && !m_session.isEmpty() && o == m_session));
    // Read while the lock is still held, so the number belongs to the sets just searched. Read
    // after unlocking, it could tie an old verdict to a newer state and keep it in use.
    last.state = m_state.load();
    last.session = sessionActive;
    last.origin = origin;
    last.allowed = allowed;
    return allowed;
}
