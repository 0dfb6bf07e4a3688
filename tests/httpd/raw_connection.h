// Raw connections to the local API on 127.0.0.1, for what a well-behaved
// client never sends: idle and half-open connections, unfinished TLS
// handshakes, malformed requests written byte by byte.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>
#include <vector>

// A TCP connection to 127.0.0.1:port, nothing sent; -1 when it fails.
int ConnectLoopback(int port);
// The first bytes of a TLS handshake record announcing a ClientHello that
// never comes: the server waits for the rest.
std::string PartialClientHello();
// All of bytes on a plain socket, or false (never a SIGPIPE).
bool SendPlain(int fd, const std::string& bytes);
// Whether this process may open count connections and their server ends.
bool CanHoldBothEnds(int count);
// Whether the peer has closed fd (0 bytes read or an error) within waitMs.
bool PeerClosed(int fd, int waitMs);

// A TLS connection (the certificate is not checked: the tests are the
// server's own) over which raw request bytes are written.
class RawTlsConnection {
public:
    explicit RawTlsConnection(int port, int timeoutMs = 10000);
    ~RawTlsConnection();
    RawTlsConnection(const RawTlsConnection&) = delete;
    RawTlsConnection& operator=(const RawTlsConnection&) = delete;

    bool ok() const { return m_ok; }
    // How long a read waits for the next bytes from now on.
    void SetReadTimeout(int timeoutMs);
    // All of bytes, or false.
    bool Send(const std::string& bytes);
    // The answer: headers and, by its Content-Length, the body; whatever
    // came when the peer closes or the time is up. Empty: nothing came.
    std::string ReadAnswer();

private:
    int m_fd = -1;
    gnutls_session_t m_session = nullptr;
    gnutls_certificate_credentials_t m_credentials = nullptr;
    bool m_ok = false;
};

// The status of an answer's first line, 0 when there is none.
int AnswerStatus(const std::string& answer);
// The body of an answer (after the blank line).
std::string AnswerBody(const std::string& answer);

// Connections that hold a place without ever finishing a request, in
// turn: a plain TCP connection that sends nothing, a TLS handshake stopped
// after its first bytes; every tenth a TLS connection whose request
// headers never end.
class HeldConnections {
public:
    HeldConnections(int port, int count);
    ~HeldConnections();
    HeldConnections(const HeldConnections&) = delete;
    HeldConnections& operator=(const HeldConnections&) = delete;
    int Count() const { return static_cast<int>(m_fds.size() + m_tls.size()); }
    // The plain sockets (idle and half-open).
    const std::vector<int>& Sockets() const { return m_fds; }

private:
    std::vector<int> m_fds;
    std::vector<std::unique_ptr<RawTlsConnection>> m_tls;
};
