// HalvoHttpd: the local HTTPS API through which the server's web page (in
// the embedded browser or an ordinary browser) drives the transfer core.
//
// One object per process, created after HalvoCore; the route table and the
// gates are process-wide. Start and stop run on the GUI thread;
// libmicrohttpd's polling threads move the bytes of every connection,
// and the route handlers run on a pool of handler threads and call
// HalvoCore.
//
// Every other web site the user opens can reach 127.0.0.1 too, so before a
// handler runs a request must name the local API in its Host header (no DNS
// rebinding), carry an allowed Origin or none (a non-browser client), and
// declare a body of at most maxBodyBytes; all routes but GET app and POST
// active then need the session's access key.
#ifndef VELBROOK_HTTPD_HALVO_HTTPD_H
#define VELBROOK_HTTPD_HALVO_HTTPD_H

#include <QString>
#include <QStringList>

#include <cstddef>
#include <memory>
#include <vector>

class HalvoCore;
class HalvoPortal;
class ConnectionSpreader;
class HandlerPool;
struct MHD_Daemon;
struct connection_info_struct;

// A route handler: answers the request and returns the result of queueing
// the answer (MHD_YES 1, MHD_NO 0).
using RouteHandler = int (*)(connection_info_struct*);

// How a route's handler runs. One that may wait (a dialog, the server, the
// disk) runs on a handler thread while its connection is suspended; one
// that only reads memory under short locks runs on the polling thread,
// which spares two thread wake-ups per request.
enum class RouteRun { MayWait, Quick };

// Adds (or replaces) a route of that method and exact path; returns 0.
int GET(const QString& path, RouteHandler handler, RouteRun run = RouteRun::MayWait);
int POST(const QString& path, RouteHandler handler, RouteRun run = RouteRun::MayWait);
int PUT(const QString& path, RouteHandler handler, RouteRun run = RouteRun::MayWait);

struct HttpdConfig {
    // The local API's own host name: accepted in the Host header beside
    // localhost, 127.0.0.1 and [::1], and the name of the TLS files
    // (<hostName>.key, <hostName>.crt). Must be a plain file name.
    QString hostName = QStringLiteral("localhost");
    // -1: 8887 + the offset handed to StartHttpdServer; 0: an ephemeral
    // port (tests); else exactly this port.
    int port = -1;
    // Idle seconds after which a connection that has delivered a whole
    // request is closed.
    unsigned connectionTimeoutSec = 60;
    // Idle seconds after which a connection is closed while it has not yet
    // delivered a whole request (an unfinished TLS handshake included): an
    // idle or half-open connection holds its place only this long.
    unsigned requestTimeoutSec = 5;
    // Most simultaneous connections, both addresses together; lowered at
    // the start when the process may not open that many files.
    unsigned connectionLimit = 4096;
    // A request declaring a larger body is refused before any is stored.
    std::size_t maxBodyBytes = std::size_t(16) << 20;
    // Where an installed key and certificate are looked for first; empty:
    // the program's folder.
    QString appDir;
    // Where they are made when missing; empty: the application data folder.
    QString dataDir;
    // Web origins allowed besides the saved servers and the active
    // session's server (for example a development web application).
    QStringList extraOrigins;
};

class HalvoHttpd {
public:
    // portal may be null: the transfer-gate routes then answer 17.
    HalvoHttpd(HalvoCore* core, HalvoPortal* portal);
    ~HalvoHttpd();
    HalvoHttpd(const HalvoHttpd&) = delete;
    HalvoHttpd& operator=(const HalvoHttpd&) = delete;

    // Fills the route table.
    void RegisterRouter();

    // Applies to the next start.
    void SetConfig(const HttpdConfig& config);
    const HttpdConfig& Config() const { return m_config; }

    // Finds or makes the TLS key and certificate, then listens on
    // 127.0.0.1 (and [::1] where the machine has it) on port offset + 8887
    // unless the configuration names a port. 0, or -1 with the reason on
    // standard output.
    int StartHttpdServer(int offset);
    // Cancels file choices that keep handler threads waiting, then stops
    // the daemons and frees the TLS texts. Safe to call when not running.
    void StopHttpdServer();
    bool IsRunning() const { return running; }
    // The bound port while running, else 0.
    int Port() const { return m_port; }
    // The connection limit in force (after a successful start).
    unsigned ConnectionLimit() const { return m_connectionLimit; }
    // Connections open now on both addresses.
    unsigned OpenConnections() const;
    // The same per polling thread (tests).
    std::vector<unsigned> ConnectionsPerPollingThread() const;
    // The key and certificate files in use (after a successful start).
    QString KeyFile() const { return m_keyFile; }
    QString CertificateFile() const { return m_certFile; }

    // The saved servers' addresses (URLs); their origins are allowed. The
    // desktop shell hands them over whenever its list changes.
    void SetSavedServers(const QStringList& serverUrls);
    // Replaces the configured extra origins at once.
    void SetExtraOrigins(const QStringList& origins);

private:
    char* key = nullptr;
    char* certificate = nullptr;
    bool running = false;

    // The listening sockets and the polling daemons they feed, while
    // running.
    std::unique_ptr<ConnectionSpreader> m_spreader;
    std::vector<MHD_Daemon*> m_daemons;
    std::unique_ptr<HandlerPool> m_handlers;  // while running
    HttpdConfig m_config;
    int m_port = 0;
    unsigned m_connectionLimit = 0;
    QString m_keyFile;
    QString m_certFile;
};

#endif
