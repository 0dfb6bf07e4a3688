/*
 * Gives the HTTP tests a disposable world: temporary folders, a TLS client built on libcurl, and
 * an environment that joins a development server, a core, an optional portal and the HTTP server
 * under test. A request made on the GUI thread is moved to a worker while that thread keeps
 * serving Qt events, and its outcome comes back as a Reply. The environment changes process-wide
 * environment variables while it lives and puts the saved values back at the end, so the order of
 * construction and teardown matters. A route that blocks on a shared latch lets a test hold a
 * request open.
 */
#include "api_test_support.h"

#include "halvokit/halvokit_control.h"
#include "httpd/httpd_internal.h"
#include "../core/short_dispatch_timing.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QThread>

#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <thread>

TempFolder::TempFolder()
{
    const char* tmp = std::getenv("TMPDIR");
    QByteArray pattern = QByteArray(tmp && *tmp ? tmp : "/tmp") + "/httpd-test-XXXXXX";
    // mkdtemp replaces the X characters inside the buffer, so pattern holds the real folder name
    // afterwards. On failure m_path stays empty.
    if (mkdtemp(pattern.data()) != nullptr)
        m_path = QFile::decodeName(pattern);
}

TempFolder::~TempFolder()
{
    // An empty path means that no folder was made. QDir("") stands for the current directory, so
    // without this check the removal would hit the working directory.
    if (!m_path.isEmpty())
        QDir(m_path).removeRecursively();
}

void WriteFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(data);
}

QByteArray ReadFile(const QString& path)
{
    // A file that can't be opened and an empty file give the same result.
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

std::map<QString, QString> Snapshot(const QString& root)
{
    std::map<QString, QString> out;
    // Hidden and System bring in dot files and broken links too. Linked folders are listed but not
    // entered, as FollowSymlinks is not set.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        // The key keeps its leading slash: with root "/tmp/a", the path "/tmp/a/b/c" becomes
        // "/b/c". Folders carry no time, so a change inside one shows only through its entries.
        out[path.mid(root.size())] =
            info.isDir() ? QStringLiteral("<dir>")
                         : QString::number(info.size()) + QLatin1Char('@') +
                               QString::number(info.lastModified().toMSecsSinceEpoch());
    }
    return out;
}

Latch* g_holdLatch = nullptr;

int HoldRoute(connection_info_struct* c)
{
    return RunFrame(c, 0, [](BusyPlace&) {
        // Blocks the thread that runs the route until Open() is called. The pointer must be set
        // before such a request arrives, and the latch must outlive it.
        g_holdLatch->Wait();
        return BuildErrorJson(0);
    });
}

bool PumpUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        // The condition is asked once more after the time is up, so a result that came during the
        // last round still counts.
        if (timer.elapsed() > timeoutMs)
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

void RunBesideEvents(const std::function<void()>& fn)
{
    // The worker uses fn and this flag by reference, which holds because join() comes before the
    // return. fn must not throw: an exception leaving a std::thread function ends the process.
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        fn();
        finished = true;
    });
    while (!finished) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(200);
    }
    worker.join();
}

QJsonObject Reply::json() const
{
    // A body that is not JSON, or whose top level is an array, gives an empty object rather than
    // an error.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(body));
    return doc.object();
}

std::string Reply::header(const std::string& lowerName) const
{
    const auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

namespace {

size_t OnBody(char* data, size_t size, size_t n, void* user)
{
    // libcurl may deliver one body in several pieces, hence the append. Returning another count
    // than the one received would abort the transfer.
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user)
{
    auto* headers = static_cast<std::map<std::string, std::string>*>(user);
    std::string line(data, size * n);
    // Only the first colon splits, so colons in the value survive. "Content-Type: text/html\r\n"
    // is stored as "content-type" with "text/html".
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' '))
            value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
            value.pop_back();
        // emplace keeps the first value when a name is repeated.
        headers->emplace(name, value);
    } else if (line.rfind("HTTP/", 0) == 0) {
        headers->clear();  // a new answer (after a 100 Continue)
    }
    return size * n;
}

}  // namespace

ApiClient::ApiClient(int port, std::string caFile)
    : m_curl(curl_easy_init()), m_port(port), m_caFile(std::move(caFile))
{
}

ApiClient::~ApiClient()
{
    curl_easy_cleanup(static_cast<CURL*>(m_curl));
}

Reply ApiClient::Request(const std::string& method, const std::string& path, const std::string& body,
                         const std::vector<std::string>& extra)
{
    // Blocking the GUI thread here would stop its event loop for the whole request. Other threads,
    // and programs without an application object, make the request directly.
    if (QCoreApplication::instance() != nullptr &&
        QThread::currentThread() == QCoreApplication::instance()->thread()) {
        Reply r;
        RunBesideEvents([&] { r = RequestHere(method, path, body, extra); });
        return r;
    }
    return RequestHere(method, path, body, extra);
}

Reply ApiClient::RequestHere(const std::string& method, const std::string& path,
                             const std::string& body, const std::vector<std::string>& extra)
{
    CURL* c = static_cast<CURL*>(m_curl);
    Reply r;
    // Clears the options of the previous request but keeps the handle's live connections, so the
    // next request can reuse one.
    curl_easy_reset(c);
    const std::string url = "https://" + address + ":" + std::to_string(m_port) + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(c, CURLOPT_CAINFO, m_caFile.c_str());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // The certificate must match the host in the URL, so address has to be a name or IP that it
    // covers. A replaced Host header doesn't alter this check.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // This changes only the method word; the branches below decide whether a body is sent. PUT and
    // DELETE therefore travel like a POST under another name.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST" || method == "PUT" || method == "DELETE") {
        // libcurl doesn't copy these bytes, so body must live until curl_easy_perform returns. The
        // explicit size allows zero bytes in the body and sends an empty one as length 0.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else if (method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method == "OPTIONS") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
    }
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // A name without a value removes the header that libcurl might add by itself, so no request
    // waits for a 100 Continue.
    headers = curl_slist_append(headers, "Expect:");
    if (!origin.empty())
        headers = curl_slist_append(headers, ("Origin: " + origin).c_str());
    if (!key.empty())
        headers = curl_slist_append(headers, ("active-key: " + key).c_str());
    if (!host.empty())
        headers = curl_slist_append(headers, ("Host: " + host).c_str());
    for (const std::string& h : extra)
        headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
    // A failed transfer is not thrown but shows as a nonzero curlCode, so check that before
    // trusting status or body.
    r.curlCode = static_cast<int>(curl_easy_perform(c));
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    // The handle keeps only a pointer to the list, so it is detached before the list is freed.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    return r;
}

long ApiClient::ConnectionsOpened()
{
    long n = 0;
    curl_easy_getinfo(static_cast<CURL*>(m_curl), CURLINFO_NUM_CONNECTS, &n);
    return n;
}

std::string Json(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

std::string Api(const std::string& name)
{
    return "/halvo/local/v1/" + name;
}

bool AddOneFileUploadPackage(velbrook::devserver::DevServer& server, const std::string& packageId,
                             const std::string& title, const std::string& fileId, const std::string& localPath,
                             const std::string& content, const std::string& sender)
{
    velbrook::devserver::Package p;
    p.id = packageId;
    p.projectId = "prj";
    p.title = title;
    p.sender = sender;
    velbrook::devserver::File f;
    f.id = fileId;
    f.packageId = p.id;
    f.name = QFileInfo(QString::fromStdString(localPath)).fileName().toStdString();
    f.type = 1;  // a file (0 is a folder entry)
    f.path = "/";
    f.absPath = localPath;
    f.size = static_cast<std::int64_t>(content.size());
    f.complete = false;
    // The temporary stream closes at the end of this statement, so the content is flushed before
    // the server hears of the file. A failed write does not affect the result.
    std::ofstream(localPath, std::ios::binary) << content;
    // The package goes first because the file refers to it by id. If addPackage fails, addFile is
    // not tried; if addFile fails, the package stays.
    return server.addPackage(p) && server.addFile(f);
}

GateWorkOptions TestGateOptions()
{
    GateWorkOptions o;
    o.overlayTimings = {2000, 100, 50, 100};
    o.overlayHooks.start = [] { return qint64(-1); };
    o.overlayHooks.quit = [](qint64, int) {};
    o.sendTiming.sendPauseMs = 50;
    o.syncCycleMs = 50;
    o.rescanMs = 200;
    return o;
}

ApiEnv::ApiEnv(const ApiEnvOptions& options)
    : m_oldStore(qgetenv("HALVOKIT_STORE")), m_oldDataHome(qgetenv("XDG_DATA_HOME"))
{
    // Each environment has its own application data (task store, settings,
    // speed histories), so tests never see each other's tasks.
    qputenv("XDG_DATA_HOME", m_home.path().toUtf8());
    velbrook::devserver::Options o;
    o.storeRoot = m_root.path().toStdString();
    m_server = std::make_unique<velbrook::devserver::DevServer>(o);
    qputenv("HALVOKIT_STORE", m_root.path().toUtf8());
    // On this early return core, portal and httpd stay null and ok() is false, so a test must
    // check ok() before using the accessors.
    if (!m_server->start())
        return;
    m_server->addUser("u1", "alice", "tok-1");
    m_server->addUser("u2", "bob", "tok-2");
    m_core = NewCore(m_downloads.path());
    if (options.withPortal)
        m_portal = std::make_unique<HalvoPortal>(m_core.get(), options.gates);
    m_httpd = std::make_unique<HalvoHttpd>(m_core.get(), m_portal.get());
    HttpdConfig config;
    // Port 0 lets the system choose a free port; port() tells which one it became.
    config.port = 0;
    config.appDir = m_app.path();
    config.dataDir = m_data.path();
    m_httpd->SetConfig(config);
    m_httpd->SetSavedServers({QString::fromStdString(m_server->baseUrl()) + "/app"});
    m_ok = m_httpd->StartHttpdServer(1000) == 0;
}

ApiEnv::~ApiEnv()
{
    // Teardown runs against the order of construction: the HTTP server holds raw pointers to the
    // core and the portal, and the portal one to the core, so each user goes before what it uses.
    // The null checks cover a constructor that returned early.
    if (m_httpd)
        m_httpd->StopHttpdServer();
    m_httpd.reset();
    if (m_core)
        m_core->CloseActiveApp(0);
    // The close's gate teardown ends before the gate thread goes.
    if (m_portal)
        m_portal->WorkThread()->WaitSessionWork(120000);
    m_portal.reset();
    m_core.reset();
    m_server->stop();
    hlvc_ctl_reset();
    qputenv("HALVOKIT_STORE", m_oldStore);
    qputenv("XDG_DATA_HOME", m_oldDataHome);
}

std::unique_ptr<HalvoCore> ApiEnv::NewCore(const QString& downloadDir)
{
    auto core = std::make_unique<HalvoCore>(QStringLiteral("048B9363A06142C5A433C60B84817050"), 1);
    HalvoSessionSupport& s = HalvoCoreSessionPeer::Session(*core);
    s.dispatchTiming = ShortDispatchTiming();
    s.timing.autoDownloadRetryMs = 5;
    HalvoCoreSessionPeer::SetDownloadDir(*core, downloadDir);
    return core;
}

bool ApiEnv::Restart(unsigned requestTimeoutSec, unsigned connectionTimeoutSec)
{
    // Starting from the current configuration keeps the folders. A client made earlier keeps the
    // port it was built with, so take a new one from Page() if port() has changed.
    HttpdConfig config = m_httpd->Config();
    config.requestTimeoutSec = requestTimeoutSec;
    config.connectionTimeoutSec = connectionTimeoutSec;
    m_httpd->StopHttpdServer();
    m_httpd->SetConfig(config);
    return m_httpd->StartHttpdServer(1000) == 0;
}

std::string ApiEnv::serverOrigin() const
{
    return m_server->baseUrl();
}

std::unique_ptr<ApiClient> ApiEnv::Page()
{
    auto c = std::make_unique<ApiClient>(port(), m_httpd->CertificateFile().toStdString());
    c->origin = serverOrigin();
    return c;
}

QJsonObject ApiEnv::Activate(ApiClient& client, const std::string& token, int force)
{
    QJsonObject body{{"protocol", "http"},
                     {"domain", "127.0.0.1"},
                     {"port", m_server->port()},
                     {"token", QString::fromStdString(token)},
                     {"isForce", force}};
    const Reply r = client.Post(Api("active"), Json(body));
    const QJsonObject answer = r.json();
    // A missing or non-numeric error reads as -1, so a failed transfer, whose answer is an empty
    // object, counts as a refusal. The client then keeps the key it had before.
    if (answer.value("error").toInt(-1) == 0)
        client.key = answer.value("activeKey").toString().toStdString();
    return answer;
}
