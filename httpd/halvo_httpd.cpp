#include "httpd/halvo_httpd.h"

#include "core/file_choice.h"
#include "httpd/connection_spreader.h"
#include "httpd/handler_pool.h"
#include "httpd/httpd_internal.h"
#include "httpd/routes.h"
#include "httpd/tls_files.h"

#include <QCoreApplication>
#include <QMutexLocker>
#include <QStandardPaths>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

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

// Polling daemons, one thread each: they only move bytes and run TLS, so
// a few serve thousands of connections; one per core lets the clients that
// are busy at one time each have a thread of their own, as with a thread
// per connection. Not more: libmicrohttpd spins a polling thread while it
// holds a connection whose TLS handshake stopped halfway (until its
// timeout), so every thread is a core that a flood of such connections
// can keep busy.
unsigned PollingThreads()
{
    return std::max(4u, std::min(16u, std::thread::hardware_concurrency()));
}

// Handler threads at most; the busy gate lets ten handlers work at once,
// the rest answer at once.
constexpr unsigned kHandlerThreads = 32;

// Files the rest of the process may need beside the connections (task
// store, logs, files in transfer, pipes).
constexpr rlim_t kOtherFiles = 256;

// The connection limit that the open-file limit allows: raises the soft
// limit towards the hard one when needed, else lowers the limit to what
// fits.
unsigned UsableConnectionLimit(unsigned wanted)
{
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return wanted;
    const rlim_t need = static_cast<rlim_t>(wanted) + kOtherFiles;
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < need) {
        rlimit raised = lim;
        raised.rlim_cur = (lim.rlim_max == RLIM_INFINITY || lim.rlim_max >= need) ? need : lim.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            lim = raised;
    }
    if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= need)
        return wanted;
    const rlim_t room = lim.rlim_cur > 2 * kOtherFiles ? lim.rlim_cur - kOtherFiles : lim.rlim_cur / 2;
    return std::max(1u, static_cast<unsigned>(room));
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

// One polling daemon (epoll where there is one) without a listening
// socket: the spreader hands it its connections. The handlers run on the
// handler pool while their connection is suspended.
MHD_Daemon* StartDaemon(const char* key, const char* certificate, const HttpdConfig& config,
                        unsigned limit, HandlerPool* handlers)
{
    const unsigned flags = MHD_USE_TLS | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO |
                           MHD_USE_ITC | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_NO_LISTEN_SOCKET;
    return MHD_start_daemon(
        flags, 0, nullptr, nullptr, &answer_to_connection, handlers,
        MHD_OPTION_HTTPS_MEM_KEY, key,
        MHD_OPTION_HTTPS_MEM_CERT, certificate,
        MHD_OPTION_HTTPS_PRIORITIES, kTlsPriorities,
        MHD_OPTION_NOTIFY_COMPLETED, &request_completed, nullptr,
        MHD_OPTION_CONNECTION_TIMEOUT, FirstTimeout(config),
        MHD_OPTION_CONNECTION_LIMIT, limit,
        MHD_OPTION_END);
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

    m_spreader.reset(new ConnectionSpreader);
    if (!m_spreader->Listen(port)) {
        std::printf("The local API could not listen on 127.0.0.1:%d.\n", port);
        std::fflush(stdout);
        StopHttpdServer();
        return -1;
    }
    // Known now and needed by the first request the spreader hands on.
    m_port = m_spreader->Port();
    limits.port = m_port;
    // The connection limit shared out; the spreader fills the daemons
    // evenly.
    const unsigned count = std::min(PollingThreads(), m_connectionLimit);
    for (unsigned i = 0; i < count; ++i) {
        const unsigned share = m_connectionLimit / count + (i < m_connectionLimit % count ? 1 : 0);
        MHD_Daemon* d = StartDaemon(key, certificate, m_config, share, m_handlers.get());
        if (d == nullptr)
            break;
        m_daemons.push_back(d);
    }
    if (m_daemons.size() != count || !m_spreader->Start(m_daemons)) {
        std::printf("The local API could not start its daemons.\n");
        std::fflush(stdout);
        StopHttpdServer();
        return -1;
    }
    running = true;
    return 0;
}

unsigned HalvoHttpd::OpenConnections() const
{
    unsigned open = 0;
    for (unsigned n : ConnectionsPerPollingThread())
        open += n;
    return open;
}

std::vector<unsigned> HalvoHttpd::ConnectionsPerPollingThread() const
{
    std::vector<unsigned> counts;
    for (MHD_Daemon* d : m_daemons)
        counts.push_back(ConnectionsOf(d));
    return counts;
}

void HalvoHttpd::StopHttpdServer()
{
    // No new connections while the running ones end.
    if (m_spreader)
        m_spreader->Stop();
    if (!m_daemons.empty()) {
        // Every running handler ends and resumes its connection before the
        // daemons stop (a suspended connection must not outlive them). A
        // handler waiting for a file choice would never end: the GUI thread
        // that shows the chooser is the one stopping here. Keep cancelling
        // until every handler has returned, so a request that only reaches
        // the choice now is released too.
        if (m_handlers)
            m_handlers->Drain(CancelPendingChoices, std::chrono::milliseconds(20));
        for (MHD_Daemon* d : m_daemons)
            MHD_stop_daemon(d);
        m_daemons.clear();
    }
    m_spreader.reset();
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
