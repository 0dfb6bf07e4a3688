#include "httpd/halvo_httpd.h"

#include "core/file_choice.h"
#include "httpd/handler_pool.h"
#include "httpd/httpd_internal.h"
#include "httpd/routes.h"
#include "httpd/tls_files.h"

#include <QCoreApplication>
#include <QMutexLocker>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kBasePort = 8887;

const char kPrefix[] = "/halvo/local/v1/";

QString Path(const char* name)
{
    return QLatin1String(kPrefix) + QLatin1String(name);
}

// The only clients are current browsers and the embedded one: TLS 1.3, and
// TLS 1.2 with ECDHE and AEAD suites only (no CBC, no static RSA or DHE
// key exchange); elliptic-curve groups only; no SHA-1 signatures.
const char kTlsPriorities[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2"
    ":-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:-MAC-ALL:+AEAD"
    ":-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:-GROUP-DH-ALL"
    ":-SIGN-RSA-SHA1:-SIGN-ECDSA-SHA1";

// Polling threads per listening address: they only move bytes and run TLS,
// so a few serve thousands of connections.
unsigned PollingThreads()
{
    return std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
}

// Handler threads at most; the busy gate lets ten handlers work at once,
// the rest answer at once.
constexpr unsigned kHandlerThreads = 32;

// Files the rest of the process may need beside the connections (task
// store, logs, files in transfer, pipes).
constexpr rlim_t kOtherFiles = 256;

// The connection limit per address that the open-file limit allows for
// both addresses: raises the soft limit towards the hard one when needed,
// else lowers the limit to what fits.
unsigned UsableConnectionLimit(unsigned wanted)
{
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return wanted;
    const rlim_t need = 2 * static_cast<rlim_t>(wanted) + kOtherFiles;
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < need) {
        rlimit raised = lim;
        raised.rlim_cur = (lim.rlim_max == RLIM_INFINITY || lim.rlim_max >= need) ? need : lim.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            lim = raised;
    }
    if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= need)
        return wanted;
    const rlim_t room = lim.rlim_cur > 2 * kOtherFiles ? lim.rlim_cur - kOtherFiles : lim.rlim_cur / 2;
    return std::max(1u, static_cast<unsigned>(room / 2));
}

// Until a connection has delivered a whole request it gets the shorter of
// the two timeouts (0 means none).
unsigned FirstTimeout(const HttpdConfig& config)
{
    if (config.requestTimeoutSec == 0)
        return config.connectionTimeoutSec;
    if (config.connectionTimeoutSec == 0)
        return config.requestTimeoutSec;
    return std::min(config.requestTimeoutSec, config.connectionTimeoutSec);
}

// Internal polling (epoll where there is one) with a few threads; the
// handlers run on the handler pool while their connection is suspended.
MHD_Daemon* StartDaemon(const sockaddr* address, unsigned extraFlags, int port, const char* key,
                        const char* certificate, const HttpdConfig& config, unsigned limit,
                        HandlerPool* handlers)
{
    const unsigned flags = MHD_USE_TLS | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO |
                           MHD_USE_ITC | MHD_ALLOW_SUSPEND_RESUME | extraFlags;
    return MHD_start_daemon(
        flags, static_cast<uint16_t>(port), nullptr, nullptr, &answer_to_connection, handlers,
        MHD_OPTION_HTTPS_MEM_KEY, key,
        MHD_OPTION_HTTPS_MEM_CERT, certificate,
        MHD_OPTION_HTTPS_PRIORITIES, kTlsPriorities,
        MHD_OPTION_NOTIFY_COMPLETED, &request_completed, nullptr,
        MHD_OPTION_SOCK_ADDR, address,
        MHD_OPTION_CONNECTION_TIMEOUT, FirstTimeout(config),
        MHD_OPTION_CONNECTION_LIMIT, limit,
        MHD_OPTION_THREAD_POOL_SIZE, PollingThreads(),
        MHD_OPTION_END);
}

int BoundPort(MHD_Daemon* daemon)
{
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    return info ? info->port : 0;
}

unsigned ConnectionsOf(MHD_Daemon* daemon)
{
    if (daemon == nullptr)
        return 0;
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
    return info ? info->num_connections : 0;
}

// Wakes every request that waits for a file choice, with an empty choice
// as if the user had cancelled.
void CancelPendingChoices()
{
    QMutexLocker locker(&m_mutex_select);
    m_SelectedFileNames.clear();
    m_SelectedFolderName.clear();
    m_SelectFinish = true;
    m_cond_selectfinish.wakeAll();
}

}  // namespace

HalvoHttpd::HalvoHttpd(HalvoCore* core, HalvoPortal* portal)
{
    g_pHalvoCore = core;
    g_pHalvoPortal = portal;
    ApiOrigins().Clear();
    RegisterRouter();
}

HalvoHttpd::~HalvoHttpd()
{
    StopHttpdServer();
}

void HalvoHttpd::RegisterRouter()
{
    ClearRoutes();
    GET(Path("app"), HandleGetAppInfo, RouteRun::Quick);
    GET(Path("choose-files"), HandleChooseFiles);
    GET(Path("choose-folder"), HandleChooseFolder);
    GET(Path("pkg-tasks"), HandleGetPkgTasks);
    GET(Path("task-list"), HandleGetTaskList);
    GET(Path("task"), HandleGetTask);
    GET(Path("file-list"), HandleGetFileList);
    GET(Path("open-download-location"), HandleOpenDownloadLocation);
    GET(Path("open-file-location"), HandleOpenFileLocation);
    GET(Path("open-log-location"), HandleOpenLogLocation);
    GET(Path("options"), HandleGetOptions);
    GET(Path("taskbitrate-list"), HandleGetTaskbitrateList);
    POST(Path("active"), HandleActive);
    POST(Path("close-active"), HandleCloseActive);
    POST(Path("keepalive"), HandleKeepAlive, RouteRun::Quick);
    POST(Path("package"), HandleNewPackage);
    POST(Path("task"), HandleNewTask);
    POST(Path("delete-files"), HandleDeleteFiles);
    POST(Path("delete-tasks"), HandleDeleteTasks);
    POST(Path("move-task"), HandleMoveTask);
    POST(Path("set-task-index"), HandleSetTaskIndex);
    POST(Path("start-task"), HandleStartTask);
    POST(Path("stop-task"), HandleStopTask);
    POST(Path("options"), HandleSetOptions);
    POST(Path("file-number"), HandleGetFileNumber);
    PUT(Path("drag-files"), HandleDropFiles);
    // Transfer gates; they answer 17 while there is no portal.
    GET(Path("tg-list"), HandleGetTgList);
    GET(Path("tg"), HandleGetTg);
    POST(Path("tg"), HandleNewTg);
    PUT(Path("tg"), HandleUpdateTgInfo);
    POST(Path("delete-tg"), HandleDeleteTg);
    POST(Path("move-tg"), HandleMoveTg);
    POST(Path("set-tg-index"), HandleSetTgIndex);
    POST(Path("start-tg"), HandleStartTg);
    POST(Path("stop-tg"), HandleStopTg);
}

void HalvoHttpd::SetConfig(const HttpdConfig& config)
{
    m_config = config;
    ApiOrigins().SetExtra(config.extraOrigins);
}

void HalvoHttpd::SetSavedServers(const QStringList& serverUrls)
{
    ApiOrigins().SetSavedServers(serverUrls);
}

void HalvoHttpd::SetExtraOrigins(const QStringList& origins)
{
    m_config.extraOrigins = origins;
    ApiOrigins().SetExtra(origins);
}

int HalvoHttpd::StartHttpdServer(int offset)
{
    if (running)
        return 0;
    const QString appDir =
        m_config.appDir.isEmpty() ? QCoreApplication::applicationDirPath() : m_config.appDir;
    const QString dataDir = m_config.dataDir.isEmpty()
                                ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                                : m_config.dataDir;
    TlsPair pair;
    QString why;
    if (!FindOrMakeTlsPair(appDir, dataDir, m_config.hostName, pair, &why)) {
        std::printf("The key/certificate files could not be read. (%s)\n", why.toUtf8().constData());
        std::fflush(stdout);
        return -1;
    }
    key = pair.key;
    certificate = pair.certificate;
    m_keyFile = pair.keyFile;
    m_certFile = pair.certFile;

    const int port = m_config.port >= 0 ? m_config.port : (offset + kBasePort) % 65536;
    // The checks of every request: set before the daemons run.
    PipelineLimits& limits = ApiLimits();
    limits.hostName = m_config.hostName;
    // A stored body is counted in an int.
    limits.maxBodyBytes = std::min<std::size_t>(m_config.maxBodyBytes, INT_MAX - 1);
    limits.connectionTimeoutSec = m_config.connectionTimeoutSec;
    m_connectionLimit = UsableConnectionLimit(m_config.connectionLimit);
    m_handlers.reset(new HandlerPool(kHandlerThreads));

    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    daemon = StartDaemon(reinterpret_cast<const sockaddr*>(&v4), 0, port, key, certificate, m_config,
                         m_connectionLimit, m_handlers.get());
    if (daemon == nullptr) {
        std::printf("The local API could not listen on 127.0.0.1:%d.\n", port);
        std::fflush(stdout);
        StopHttpdServer();
        return -1;
    }
    m_port = BoundPort(daemon);
    limits.port = m_port;

    // IPv6 loopback beside it, where the machine has one; browsers may try
    // [::1] first for localhost.
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(m_port));
    v6.sin6_addr = in6addr_loopback;
    m_daemon6 = StartDaemon(reinterpret_cast<const sockaddr*>(&v6), MHD_USE_IPv6, m_port, key,
                            certificate, m_config, m_connectionLimit, m_handlers.get());
    running = true;
    return 0;
}

unsigned HalvoHttpd::OpenConnections() const
{
    return ConnectionsOf(daemon) + ConnectionsOf(m_daemon6);
}

void HalvoHttpd::StopHttpdServer()
{
    if (daemon != nullptr || m_daemon6 != nullptr) {
        // No new connections while the running ones end.
        // (The listening sockets are ours to close, after the stop.)
        const MHD_socket listen4 = daemon ? MHD_quiesce_daemon(daemon) : MHD_INVALID_SOCKET;
        const MHD_socket listen6 = m_daemon6 ? MHD_quiesce_daemon(m_daemon6) : MHD_INVALID_SOCKET;
        // Every running handler ends and resumes its connection before the
        // daemons stop (a suspended connection must not outlive them). A
        // handler waiting for a file choice would never end: the GUI thread
        // that shows the chooser is the one stopping here. Keep cancelling
        // until every handler has returned, so a request that only reaches
        // the choice now is released too.
        if (m_handlers)
            m_handlers->Drain(CancelPendingChoices, std::chrono::milliseconds(20));
        if (m_daemon6)
            MHD_stop_daemon(m_daemon6);
        if (daemon)
            MHD_stop_daemon(daemon);
        if (listen4 != MHD_INVALID_SOCKET)
            close(listen4);
        if (listen6 != MHD_INVALID_SOCKET)
            close(listen6);
        daemon = nullptr;
        m_daemon6 = nullptr;
    }
    m_handlers.reset();
    running = false;
    m_port = 0;
    m_connectionLimit = 0;
    ApiLimits().port = 0;
    if (key) {
        // The key text is a secret: wipe it before it goes back to the heap.
        std::memset(key, 0, std::strlen(key));
        std::free(key);
        key = nullptr;
    }
    std::free(certificate);
    certificate = nullptr;
}
