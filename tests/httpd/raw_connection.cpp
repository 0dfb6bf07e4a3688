/*
 * Each connection here starts with ConnectLoopback. Plain sockets take raw bytes through
 * SendPlain, while RawTlsConnection runs a GnuTLS client session over its socket and records
 * whether the handshake succeeded, which Send and ReadAnswer check first. ReadAnswer returns
 * status line, headers and body as one string for AnswerStatus and AnswerBody to take apart.
 * HeldConnections mixes both kinds and keeps them open until it is destroyed. Failures come back
 * as return values rather than test failures, so callers have to check them.
 */
#include "raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

// The caller owns the returned descriptor and must close it.
int ConnectLoopback(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The explicit length keeps the zero bytes: without it the string would end at the first one,
// after four bytes instead of eight.
std::string PartialClientHello()
{
    // Handshake record, TLS 1.0 record version, 512 bytes announced; then
    // the ClientHello type and the start of its length.
    return std::string("\x16\x03\x01\x02\x00\x01\x00\x01", 8);
}

bool CanHoldBothEnds(int count)
{
    rlimit lim{};
    // The server runs in this process, so each connection costs two descriptors, and 300 more are
    // left for everything else. With count 100 the soft limit must be at least 500.
    return getrlimit(RLIMIT_NOFILE, &lim) == 0 &&
           (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= rlim_t(2 * count + 300));
}

bool PeerClosed(int fd, int waitMs)
{
    // What the peer sends before it closes (a TLS alert) is read and dropped.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    // The deadline is set once, so a peer that keeps sending cannot stretch the wait beyond
    // waitMs.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // The clamp matters because poll takes a negative timeout as "wait for ever". Once the
        // time is up, one last poll with 0 still notices a close that has already arrived.
        if (poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count()))) <= 0)
            return false;
        char c[256];
        // MSG_DONTWAIT keeps a false wake-up from blocking past the deadline. Such a read gives
        // EAGAIN and goes round again; other errors, a reset for example, count as closed.
        const ssize_t n = recv(fd, c, sizeof c, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return true;
    }
}

namespace {

// Writes without SIGPIPE: the server may close while a request is still
// being sent.
ssize_t PushNoSignal(gnutls_transport_ptr_t fd, const void* data, size_t size)
{
    // The transport pointer is no address: the constructor stored the descriptor in it as an
    // integer.
    return send(static_cast<int>(reinterpret_cast<intptr_t>(fd)), data, size, MSG_NOSIGNAL);
}

}  // namespace

bool SendPlain(int fd, const std::string& bytes)
{
    // One send only, so a partly accepted write also counts as failure.
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

RawTlsConnection::RawTlsConnection(int port, int timeoutMs)
{
    // Every early return leaves m_ok false and the members made so far set, for the destructor to
    // release.
    m_fd = ConnectLoopback(port);
    if (m_fd < 0)
        return;
    // As every real client: small TLS records go out at once.
    const int on = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (gnutls_certificate_allocate_credentials(&m_credentials) != GNUTLS_E_SUCCESS ||
        gnutls_init(&m_session, GNUTLS_CLIENT) != GNUTLS_E_SUCCESS)
        return;
    gnutls_set_default_priority(m_session);
    gnutls_credentials_set(m_session, GNUTLS_CRD_CERTIFICATE, m_credentials);
    gnutls_server_name_set(m_session, GNUTLS_NAME_DNS, "localhost", 9);
    gnutls_transport_set_ptr(m_session, reinterpret_cast<gnutls_transport_ptr_t>(static_cast<intptr_t>(m_fd)));
    gnutls_transport_set_push_function(m_session, PushNoSignal);
    gnutls_handshake_set_timeout(m_session, static_cast<unsigned>(timeoutMs));
    gnutls_record_set_timeout(m_session, static_cast<unsigned>(timeoutMs));
    int r;
    // Non-fatal results, such as an interrupted call or a warning alert, leave the handshake
    // resumable, so it is called again.
    do {
        r = gnutls_handshake(m_session);
    } while (r < 0 && gnutls_error_is_fatal(r) == 0);
    m_ok = r == GNUTLS_E_SUCCESS;
}

RawTlsConnection::~RawTlsConnection()
{
    // The session goes before the credentials it refers to, and the socket last. No TLS close
    // message is sent: the peer just sees the TCP connection end.
    if (m_session)
        gnutls_deinit(m_session);
    if (m_credentials)
        gnutls_certificate_free_credentials(m_credentials);
    if (m_fd >= 0)
        close(m_fd);
}

void RawTlsConnection::SetReadTimeout(int timeoutMs)
{
    if (m_session)
        gnutls_record_set_timeout(m_session, static_cast<unsigned>(timeoutMs));
}

bool RawTlsConnection::Send(const std::string& bytes)
{
    if (!m_ok)
        return false;
    std::size_t sent = 0;
    // One call may take only part of the data, as a TLS record holds at most 16384 bytes. After a
    // retryable error, sent is unchanged, so GnuTLS gets the same arguments again, as it requires.
    while (sent < bytes.size()) {
        const ssize_t n = gnutls_record_send(m_session, bytes.data() + sent, bytes.size() - sent);
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

// The Content-Length of the header block, -1 when there is none.
long ContentLength(const std::string& head)
{
    std::string lower = head;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break ties the match to the start of a line, so a header that merely ends
    // in "content-length:" is not taken. The 17 below skips these two bytes and the 15 of the name
    // with its colon.
    const std::size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos)
        return -1;
    return std::strtol(lower.c_str() + at + 17, nullptr, 10);
}

}  // namespace

std::string RawTlsConnection::ReadAnswer()
{
    std::string in;
    if (!m_ok)
        return in;
    char buffer[16384];
    for (;;) {
        const std::size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
            const long length = ContentLength(in.substr(0, end + 2));
            // With the blank line found at 100 and a length of 11, the answer is complete at 115
            // bytes. Without a Content-Length, reading goes on until the peer closes or a read
            // times out.
            if (length >= 0 && in.size() >= end + 4 + static_cast<std::size_t>(length))
                return in;
        }
        const ssize_t n = gnutls_record_recv(m_session, buffer, sizeof buffer);
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
            continue;
        if (n <= 0)
            return in;
        in.append(buffer, static_cast<std::size_t>(n));
    }
}

int AnswerStatus(const std::string& answer)
{
    if (answer.compare(0, 5, "HTTP/") != 0)
        return 0;
    const std::size_t space = answer.find(' ');
    // In "HTTP/1.1 200 OK" the first space is at 8, and atoi reads 200 from there and stops at the
    // next space.
    return space == std::string::npos ? 0 : std::atoi(answer.c_str() + space + 1);
}

std::string AnswerBody(const std::string& answer)
{
    const std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

HeldConnections::HeldConnections(int port, int count)
{
    for (int i = 0; i < count; ++i) {
        // With count 20, indexes 0 and 10 become TLS connections, the ten odd ones half-open
        // handshakes and the other eight idle sockets. A connection that fails is skipped, so
        // Count() can be below count.
        if (i % 10 == 0) {
            auto c = std::make_unique<RawTlsConnection>(port);
            // The request stops after the Host line without the blank line, so the server has to
            // go on waiting for headers.
            if (c->ok() && c->Send("GET /halvo/local/v1/app HTTP/1.1\r\nHost: 127.0.0.1:" +
                                   std::to_string(port) + "\r\n"))
                m_tls.push_back(std::move(c));
            continue;
        }
        const int fd = ConnectLoopback(port);
        if (fd < 0)
            continue;
        m_fds.push_back(fd);
        if (i % 2 == 1)
            SendPlain(fd, PartialClientHello());
    }
}

HeldConnections::~HeldConnections()
{
    // Only the plain sockets need closing by hand; the TLS connections close their own when m_tls
    // is destroyed.
    for (int fd : m_fds)
        close(fd);
}
