// The fixture: libmicrohttpd glue, scripting, request log and store helpers.
#include "dev_server.h"
#include "dev_internal.h"
#include "dev_webapp.h"

#include <hk_store.h>
#include <microhttpd.h>
#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <strings.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velbrook::devserver {

namespace {

const char kApiPrefix[] = "/halvo/api/v1/";

bool sameName(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

}  // namespace

// ---- LoggedRequest, Rule ----------------------------------------------------

std::string LoggedRequest::path() const
{
    return target.substr(0, target.find('?'));
}

std::string LoggedRequest::query() const
{
    std::size_t q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
}

std::string LoggedRequest::header(const std::string &name) const
{
    for (const auto &h : headers)
        if (sameName(h.first, name))
            return h.second;
    return std::string();
}

bool LoggedRequest::hasHeader(const std::string &name) const
{
    for (const auto &h : headers)
        if (sameName(h.first, name))
            return true;
    return false;
}

Rule Rule::fixed(int status, std::string body, std::string contentType)
{
    Rule r;
    r.status = status;
    r.body = std::move(body);
    r.contentType = std::move(contentType);
    return r;
}

Rule Rule::failFirst(int k, int err, int status)
{
    Reply e = errorReply(status, err, "scripted failure");
    Rule r = fixed(status, e.body);
    r.times = k;
    return r;
}

Rule Rule::nonJson(int status)
{
    return fixed(status,
                 "<html><head><title>" + std::to_string(status)
                     + " Internal Server Error</title></head><body><h1>Internal Server Error</h1></body></html>\n",
                 "text/html");
}

Rule Rule::delay(int ms)
{
    Rule r;
    r.action = Action::PassThrough;
    r.delayMs = ms;
    return r;
}

Rule Rule::close()
{
    Rule r;
    r.action = Action::Close;
    return r;
}

// ---- Impl -------------------------------------------------------------------

struct DevServer::Impl {
    // One listening daemon: the REST API (with the page), or the page alone.
    struct Listener {
        Impl *impl = nullptr;
        bool pageOnly = false;
        MHD_Daemon *daemon = nullptr;
        int port = 0;
    };

    Options opt;
    Store store;
    MHD_Daemon *daemon = nullptr;
    int port = 0;
    Listener apiListener{this, false};
    Listener pageListener{this, true};
    std::string serverDir, caPath, certPem, keyPem, tempDir;
    std::atomic<bool> verbose{false};

    struct RuleState {
        Rule rule;
        int used = 0;
    };
    struct AutoCounts {
        bool size = false, num = false, numFile = false;
    };

    mutable std::mutex mu;  // everything below
    std::condition_variable cv;
    bool stopping = false;
    std::map<std::pair<std::string, std::string>, RuleState> rules;
    std::vector<LoggedRequest> log;
    std::uint64_t logGeneration = 0;
    std::map<std::string, AutoCounts> autoCounts;

    struct Request {
        const Listener *listener = nullptr;
        std::string target;
        std::string body;
        bool started = false;
        bool tooLarge = false;
        std::uint64_t generation = 0;
        std::size_t logIndex = 0;
    };

    static void *onUri(void *cls, const char *uri, MHD_Connection *)
    {
        try {
            auto *r = new Request;
            r->listener = static_cast<const Listener *>(cls);
            r->target = uri ? uri : "";
            return r;
        } catch (...) {
            return nullptr;
        }
    }

    static void onCompleted(void *, MHD_Connection *, void **reqCls, MHD_RequestTerminationCode)
    {
        delete static_cast<Request *>(*reqCls);
        *reqCls = nullptr;
    }

    static MHD_Result collectHeader(void *cls, MHD_ValueKind, const char *key, const char *value)
    {
        auto *v = static_cast<std::vector<std::pair<std::string, std::string>> *>(cls);
        v->emplace_back(key ? key : "", value ? value : "");
        return MHD_YES;
    }

    static MHD_Result onRequest(void *cls, MHD_Connection *conn, const char *, const char *method, const char *,
                                const char *data, size_t *dataSize, void **reqCls)
    {
        auto *r = static_cast<Request *>(*reqCls);
        if (!r)
            return MHD_NO;
        (void)cls;
        try {
            Impl *impl = r->listener->impl;
            if (!r->started) {
                r->started = true;
                const char *len = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
                if (len && std::strtoull(len, nullptr, 10) > impl->opt.maxBodyBytes) {
                    // Refused before the body is read; libmicrohttpd then closes the connection.
                    r->tooLarge = true;
                    return impl->answer(conn, method, *r);
                }
                return MHD_YES;
            }
            if (*dataSize > 0) {
                if (!r->tooLarge && r->body.size() + *dataSize > impl->opt.maxBodyBytes)
                    r->tooLarge = true;
                if (!r->tooLarge)
                    r->body.append(data, *dataSize);
                *dataSize = 0;
                return MHD_YES;
            }
            return impl->answer(conn, method, *r);
        } catch (...) {
            return MHD_NO;
        }
    }

    MHD_Result answer(MHD_Connection *conn, const char *method, Request &r)
    {
        LoggedRequest entry;
        entry.method = method ? method : "";
        entry.target = r.target;
        entry.body = r.body;
        MHD_get_connection_values(conn, MHD_HEADER_KIND, collectHeader, &entry.headers);

        std::string rawPath = entry.path();
        std::string path;
        if (!percentDecode(rawPath, false, &path))
            path = rawPath;

        Rule rule;
        bool scripted = false;
        {
            std::lock_guard<std::mutex> lock(mu);
            r.generation = logGeneration;
            r.logIndex = log.size();
            log.push_back(entry);
            for (const char *m : {entry.method.c_str(), "*"}) {
                auto it = rules.find({m, path});
                if (it == rules.end())
                    continue;
                if (it->second.rule.times < 0 || it->second.used < it->second.rule.times) {
                    ++it->second.used;
                    rule = it->second.rule;
                    scripted = true;
                }
                break;
            }
        }

        if (scripted && rule.delayMs > 0) {
            std::unique_lock<std::mutex> lock(mu);
            bool stopped = cv.wait_for(lock, std::chrono::milliseconds(rule.delayMs), [this] { return stopping; });
            lock.unlock();
            if (stopped)
                return finish(r, 0, MHD_NO);
        }
        if (scripted && rule.action == Rule::Action::Close)
            return finish(r, 0, MHD_NO);

        Reply reply;
        if (scripted && rule.action == Rule::Action::Answer) {
            reply.status = rule.status;
            reply.body = rule.body;
            reply.contentType = rule.contentType;
        } else if (!r.tooLarge && isWebAppPath(path)) {
            reply = webAnswer(conn, entry, path, *r.listener);
        } else if (r.listener->pageOnly) {
            // The page's listener is plain HTTP: the REST API is not served there.
            reply = errorReply(404, kErrUnknownPath, "this port serves the page only");
        } else {
            reply = realAnswer(entry, path, r.tooLarge);
        }

        MHD_Response *resp =
            MHD_create_response_from_buffer(reply.body.size(), const_cast<char *>(reply.body.data()),
                                            MHD_RESPMEM_MUST_COPY);
        if (!resp)
            return finish(r, 0, MHD_NO);
        if (!reply.contentType.empty())
            MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str());
        for (const auto &h : reply.headers)
            MHD_add_response_header(resp, h.first.c_str(), h.second.c_str());
        MHD_Result ok = MHD_queue_response(conn, static_cast<unsigned>(reply.status), resp);
        MHD_destroy_response(resp);
        return finish(r, ok == MHD_YES ? reply.status : 0, ok);
    }

    MHD_Result finish(const Request &r, int status, MHD_Result result)
    {
        std::string line;
        {
            std::lock_guard<std::mutex> lock(mu);
            if (r.generation == logGeneration && r.logIndex < log.size()) {
                log[r.logIndex].status = status;
                if (verbose)
                    line = log[r.logIndex].method + " " + log[r.logIndex].target + " " + std::to_string(status) + "\n";
            }
        }
        if (!line.empty()) {
            std::fputs(line.c_str(), stderr);
            std::fflush(stderr);
        }
        return result;
    }

    Reply webAnswer(MHD_Connection *conn, const LoggedRequest &req, const std::string &path, const Listener &at)
    {
        WebRequest web;
        web.method = req.method;
        web.path = path;
        web.host = req.header("Host");
        web.origin = req.header("Origin");
        web.fetchSite = req.header("Sec-Fetch-Site");
        web.body = req.body;
        web.https = opt.https && !at.pageOnly;
        web.port = at.port;
        web.apiHttps = opt.https;
        web.apiPort = port;
        const MHD_ConnectionInfo *info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        if (info && info->client_addr && info->client_addr->sa_family == AF_INET) {
            const auto *in = reinterpret_cast<const sockaddr_in *>(info->client_addr);
            web.peerLoopback = in->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
        }
        return handleWebApp(store, web);
    }

    Reply realAnswer(const LoggedRequest &req, const std::string &path, bool tooLarge)
    {
        if (tooLarge)
            return errorReply(413, kErrBodyTooLarge,
                              "request body is larger than " + std::to_string(opt.maxBodyBytes) + " bytes");
        std::string raw = req.path();
        if (raw.compare(0, sizeof kApiPrefix - 1, kApiPrefix) != 0)
            return errorReply(404, kErrUnknownPath, "unknown path " + path);
        ApiRequest api;
        api.method = req.method;
        api.body = &req.body;
        std::size_t i = sizeof kApiPrefix - 1;
        while (true) {
            std::size_t j = raw.find('/', i);
            std::string seg;
            if (!percentDecode(raw.substr(i, j == std::string::npos ? std::string::npos : j - i), false, &seg))
                return errorReply(400, kErrBadParameter, "malformed escape in path");
            api.segments.push_back(seg);
            if (j == std::string::npos)
                break;
            i = j + 1;
        }
        std::string q = req.query();
        std::size_t k = 0;
        while (k < q.size()) {
            std::size_t amp = q.find('&', k);
            std::string part = q.substr(k, amp == std::string::npos ? std::string::npos : amp - k);
            k = amp == std::string::npos ? q.size() : amp + 1;
            if (part.empty())
                continue;
            std::size_t eq = part.find('=');
            std::string name, value;
            if (!percentDecode(part.substr(0, eq), true, &name)
                || !percentDecode(eq == std::string::npos ? std::string() : part.substr(eq + 1), true, &value))
                return errorReply(400, kErrBadParameter, "malformed escape in query");
            api.query.emplace(name, value);
        }
        for (const auto &h : req.headers)
            if (sameName(h.first, "x-us-token")) {
                api.token = h.second;
                api.hasToken = true;
                break;
            }
        return handleApi(store, api);
    }

    bool bindListen(int wanted, int *fd, int *bound, std::string *error)
    {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            *error = std::string("socket: ") + std::strerror(errno);
            return false;
        }
        int one = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(wanted));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(s, 64) != 0
            || ::getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            *error = "cannot listen on 127.0.0.1:" + std::to_string(wanted) + ": " + std::strerror(errno);
            ::close(s);
            return false;
        }
        *bound = ntohs(addr.sin_port);
        *fd = s;
        return true;
    }

    bool start(std::string *error)
    {
        if (opt.port < 0 || opt.port > 65535 || opt.pagePort < -1 || opt.pagePort > 65535) {
            *error = "port must be 0..65535";
            return false;
        }
        if (!opt.storeRoot.empty() && !opt.storeDir.empty()) {
            *error = "give a store root or a store folder, not both";
            return false;
        }
        int fd = -1, pageFd = -1;
        if (!bindListen(opt.port, &fd, &port, error))
            return false;
        if (opt.pagePort >= 0 && !bindListen(opt.pagePort, &pageFd, &pageListener.port, error)) {
            ::close(fd);
            port = 0;
            return false;
        }
        apiListener.port = port;
        bool ok = true;
        if (!opt.storeDir.empty()) {
            serverDir = opt.storeDir;
        } else if (!opt.storeRoot.empty()) {
            char dir[4096];
            ok = hks_server_dir(opt.storeRoot.c_str(), "127.0.0.1", port, dir, sizeof dir) == 0;
            if (ok)
                serverDir = dir;
            else
                *error = "store root is unusable: " + opt.storeRoot;
        } else {
            const char *tmp = std::getenv("TMPDIR");
            std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/velbrook-devserver-XXXXXX";
            std::vector<char> buf(templ.begin(), templ.end());
            buf.push_back('\0');
            ok = ::mkdtemp(buf.data()) != nullptr;
            if (ok)
                serverDir = tempDir = buf.data();
            else
                *error = std::string("mkdtemp: ") + std::strerror(errno);
        }
        ok = ok && store.open(serverDir, error);
        if (ok && opt.https) {
            std::string tlsDir = opt.tlsDir.empty() ? serverDir + "/tls" : opt.tlsDir;
            caPath = tlsDir + "/ca.pem";
            ok = makeDirs(tlsDir);
            if (!ok)
                *error = "cannot create " + tlsDir;
            ok = ok && makeTestTls(caPath, &certPem, &keyPem, error);
        }
        if (ok) {
            daemon = startDaemon(apiListener, fd, opt.https);
            ok = daemon != nullptr;
            fd = -1;
        }
        if (ok && pageFd >= 0) {
            pageListener.daemon = startDaemon(pageListener, pageFd, false);
            ok = pageListener.daemon != nullptr;
            pageFd = -1;
        }
        if (!ok && error->empty())
            *error = "libmicrohttpd did not start";
        if (!ok) {
            if (fd >= 0)
                ::close(fd);
            if (pageFd >= 0)
                ::close(pageFd);
            stopDaemons();
            cleanup();
        }
        return ok;
    }

    // Takes the listening socket (closed by the daemon, or here when the
    // daemon does not start).
    MHD_Daemon *startDaemon(Listener &l, int fd, bool tls)
    {
        unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL;
        if (tls)
            flags |= MHD_USE_TLS;
        std::vector<MHD_OptionItem> o = {
            {MHD_OPTION_LISTEN_SOCKET, fd, nullptr},
            {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&Impl::onUri), &l},
            {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::onCompleted), nullptr},
            {MHD_OPTION_CONNECTION_TIMEOUT, 60, nullptr},
            {MHD_OPTION_CONNECTION_LIMIT, 512, nullptr},
        };
        if (tls) {
            o.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char *>(keyPem.c_str())});
            o.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char *>(certPem.c_str())});
        }
        o.push_back({MHD_OPTION_END, 0, nullptr});
        MHD_Daemon *d = MHD_start_daemon(flags, 0, nullptr, nullptr, &Impl::onRequest, &l, MHD_OPTION_ARRAY,
                                         o.data(), MHD_OPTION_END);
        if (!d)
            ::close(fd);
        return d;
    }

    void stopDaemons()
    {
        // Each joins its connection threads and closes its listening socket.
        if (pageListener.daemon)
            MHD_stop_daemon(pageListener.daemon);
        pageListener.daemon = nullptr;
        if (daemon)
            MHD_stop_daemon(daemon);
        daemon = nullptr;
    }

    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mu);
            stopping = true;
        }
        cv.notify_all();
        stopDaemons();
        cleanup();
    }

    void cleanup()
    {
        {
            std::lock_guard<std::mutex> lock(store.mu);
            store.close();
        }
        if (!tempDir.empty())
            removeTree(tempDir);
        tempDir.clear();
        port = 0;
        apiListener.port = 0;
        pageListener.port = 0;
    }

    bool exec(const char *sql, const std::vector<std::string> &text, const std::vector<sqlite3_int64> &nums,
              int *changes = nullptr)
    {
        std::lock_guard<std::mutex> lock(store.mu);
        if (!store.db)
            return false;
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(store.db, sql, -1, &st, nullptr) != SQLITE_OK)
            return false;
        int i = 1;
        for (const std::string &t : text)
            sqlite3_bind_text(st, i++, t.c_str(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
        for (sqlite3_int64 n : nums)
            sqlite3_bind_int64(st, i++, n);
        bool ok = sqlite3_step(st) == SQLITE_DONE;
        sqlite3_finalize(st);
        if (ok && changes)
            *changes = sqlite3_changes(store.db);
        return ok;
    }

    sqlite3_int64 queryInt(const char *sql, const std::string &arg)
    {
        std::lock_guard<std::mutex> lock(store.mu);
        sqlite3_stmt *st = nullptr;
        sqlite3_int64 v = -1;
        if (store.db && sqlite3_prepare_v2(store.db, sql, -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, arg.c_str(), static_cast<int>(arg.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW)
                v = sqlite3_column_int64(st, 0);
        }
        sqlite3_finalize(st);
        return v;
    }
};

// ---- DevServer ---------------------------------------------------------------

DevServer::DevServer() : DevServer(Options{}) {}

DevServer::DevServer(Options options) : d_(std::make_unique<Impl>())
{
    d_->opt = std::move(options);
}

DevServer::~DevServer()
{
    stop();
}

bool DevServer::start(std::string *error)
{
    std::string why;
    if (d_->daemon) {
        why = "already started";
    } else {
        {
            std::lock_guard<std::mutex> lock(d_->mu);
            d_->stopping = false;
        }
        if (d_->start(&why))
            return true;
    }
    if (error)
        *error = why;
    return false;
}

void DevServer::stop()
{
    d_->stop();
}

bool DevServer::running() const
{
    return d_->daemon != nullptr;
}

int DevServer::port() const
{
    return d_->port;
}

bool DevServer::https() const
{
    return d_->opt.https;
}

std::string DevServer::baseUrl() const
{
    return std::string(d_->opt.https ? "https" : "http") + "://127.0.0.1:" + std::to_string(d_->port);
}

int DevServer::pagePort() const
{
    return d_->pageListener.port;
}

std::string DevServer::pageUrl() const
{
    return d_->pageListener.port > 0 ? "http://127.0.0.1:" + std::to_string(d_->pageListener.port) : baseUrl();
}

std::string DevServer::caFile() const
{
    return d_->opt.https ? d_->caPath : std::string();
}

std::string DevServer::storeDir() const
{
    return d_->serverDir;
}

std::string DevServer::storeRoot() const
{
    return d_->opt.storeRoot;
}

bool DevServer::addUser(const std::string &userId, const std::string &account, const std::string &token)
{
    return storePutUser(d_->store, userId, account, token, nullptr);
}

bool DevServer::addProject(const std::string &id, const std::string &name)
{
    return storePutProject(d_->store, id, name, nullptr);
}

bool DevServer::addPackage(const Package &p)
{
    if (!hks_valid_id(p.id.c_str()))
        return false;
    bool ok = d_->exec(
        "INSERT INTO packages(id, project_id, project_name, title, notes, sender, create_at, size, files_num,"
        " files_num_file, dir_num_empty, is_deleted, is_disable) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {p.id, p.projectId, p.projectName, p.title, p.notes, p.sender},
        {p.createAt, p.size < 0 ? 0 : p.size, p.filesNum < 0 ? 0 : p.filesNum, p.filesNumFile < 0 ? 0 : p.filesNumFile,
         p.dirNumEmpty, p.deleted ? 1 : 0, p.disabled ? 1 : 0});
    if (!ok)
        return false;
    {
        std::lock_guard<std::mutex> lock(d_->mu);
        d_->autoCounts[p.id] = Impl::AutoCounts{p.size < 0, p.filesNum < 0, p.filesNumFile < 0};
    }
    for (const std::string &u : p.receivers)
        ok = addReceiver(p.id, u) && ok;
    return ok;
}

bool DevServer::addReceiver(const std::string &packageId, const std::string &userId)
{
    return hks_valid_id(packageId.c_str()) && hks_valid_id(userId.c_str())
           && d_->exec("INSERT OR IGNORE INTO receivers(package_id, user_id) VALUES(?, ?)", {packageId, userId}, {});
}

bool DevServer::addFile(const File &f)
{
    char blob[4096];
    if (!hks_valid_id(f.id.c_str()) || !hks_valid_id(f.packageId.c_str())
        || hks_blob_path(d_->serverDir.c_str(), f.id.c_str(), blob, sizeof blob) != 0)
        return false;
    if (d_->queryInt("SELECT COUNT(*) FROM packages WHERE id = ?", f.packageId) != 1)
        return false;
    std::int64_t size = f.size < 0 ? static_cast<std::int64_t>(f.content.size()) : f.size;
    FILE *out = std::fopen(blob, "wb");
    if (!out)
        return false;
    bool written = std::fwrite(f.content.data(), 1, f.content.size(), out) == f.content.size();
    written = std::fclose(out) == 0 && written;
    if (!written)
        return false;
    std::int64_t stored = f.complete ? size : static_cast<std::int64_t>(f.content.size());
    if (!d_->exec("INSERT INTO files(id, package_id, project_id, name, path, abs_path, digest, composition, type, mode,"
                  " size, digest_method, encryption_type, encryption_block_size, stored, complete)"
                  " VALUES(?, ?, COALESCE(NULLIF(?, ''), (SELECT project_id FROM packages WHERE id = ?)), ?, ?, ?, ?,"
                  " ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  {f.id, f.packageId, f.projectId, f.packageId, f.name, f.path, f.absPath, f.digest},
                  {f.composition, f.type, f.mode, size, f.digestMethod, f.encryptionType, f.encryptionBlockSize,
                   stored, f.complete ? 1 : 0}))
        return false;
    Impl::AutoCounts counts;
    {
        std::lock_guard<std::mutex> lock(d_->mu);
        auto it = d_->autoCounts.find(f.packageId);
        if (it != d_->autoCounts.end())
            counts = it->second;
    }
    bool ok = true;
    if (counts.size)
        ok = d_->exec("UPDATE packages SET size = size + ?2 WHERE id = ?1", {f.packageId}, {size}) && ok;
    if (counts.num)
        ok = d_->exec("UPDATE packages SET files_num = files_num + 1 WHERE id = ?", {f.packageId}, {}) && ok;
    if (counts.numFile && f.type == 0)
        ok = d_->exec("UPDATE packages SET files_num_file = files_num_file + 1 WHERE id = ?", {f.packageId}, {}) && ok;
    return ok;
}

bool DevServer::setPackageDeleted(const std::string &packageId, bool deleted)
{
    int n = 0;
    return d_->exec("UPDATE packages SET is_deleted = ?2 WHERE id = ?1", {packageId}, {deleted ? 1 : 0}, &n) && n == 1;
}

bool DevServer::setPackageDisabled(const std::string &packageId, bool disabled)
{
    int n = 0;
    return d_->exec("UPDATE packages SET is_disable = ?2 WHERE id = ?1", {packageId}, {disabled ? 1 : 0}, &n) && n == 1;
}

bool DevServer::setFileComplete(const std::string &fileId, bool complete)
{
    int n = 0;
    return d_->exec("UPDATE files SET complete = ?2, stored = CASE WHEN ?2 = 1 THEN size ELSE stored END WHERE id = ?1",
                    {fileId}, {complete ? 1 : 0}, &n)
           && n == 1;
}

int DevServer::packageDeleted(const std::string &packageId)
{
    return static_cast<int>(d_->queryInt("SELECT is_deleted FROM packages WHERE id = ?", packageId));
}

int DevServer::downloadResets(const std::string &packageId)
{
    return static_cast<int>(d_->queryInt("SELECT download_resets FROM packages WHERE id = ?", packageId));
}

std::vector<TransferError> DevServer::transferErrors()
{
    std::vector<TransferError> out;
    std::lock_guard<std::mutex> lock(d_->store.mu);
    sqlite3_stmt *st = nullptr;
    if (!d_->store.db
        || sqlite3_prepare_v2(d_->store.db,
                              "SELECT package_id, user_id, operation, errno, errmsg, at FROM transfer_errors ORDER BY seq",
                              -1, &st, nullptr)
               != SQLITE_OK)
        return out;
    auto text = [st](int c) {
        const unsigned char *t = sqlite3_column_text(st, c);
        return t ? std::string(reinterpret_cast<const char *>(t)) : std::string();
    };
    while (sqlite3_step(st) == SQLITE_ROW) {
        TransferError e;
        e.packageId = text(0);
        e.userId = text(1);
        e.operation = text(2);
        e.err = sqlite3_column_int(st, 3);
        e.errmsg = text(4);
        e.at = sqlite3_column_int64(st, 5);
        out.push_back(std::move(e));
    }
    sqlite3_finalize(st);
    return out;
}

void DevServer::script(const std::string &method, const std::string &path, Rule rule)
{
    std::lock_guard<std::mutex> lock(d_->mu);
    d_->rules[{method, path}] = Impl::RuleState{std::move(rule), 0};
}

void DevServer::clearScript(const std::string &method, const std::string &path)
{
    std::lock_guard<std::mutex> lock(d_->mu);
    d_->rules.erase({method, path});
}

void DevServer::clearScripts()
{
    std::lock_guard<std::mutex> lock(d_->mu);
    d_->rules.clear();
}

std::vector<LoggedRequest> DevServer::requests() const
{
    std::lock_guard<std::mutex> lock(d_->mu);
    return d_->log;
}

std::size_t DevServer::requestCount(const std::string &method, const std::string &path) const
{
    std::lock_guard<std::mutex> lock(d_->mu);
    std::size_t n = 0;
    for (const LoggedRequest &r : d_->log)
        if ((method == "*" || r.method == method) && r.path() == path)
            ++n;
    return n;
}

void DevServer::clearRequests()
{
    std::lock_guard<std::mutex> lock(d_->mu);
    d_->log.clear();
    ++d_->logGeneration;
}

void DevServer::setVerbose(bool on)
{
    d_->verbose = on;
}

}  // namespace velbrook::devserver
