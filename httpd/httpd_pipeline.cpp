// The request pipeline: intake of each request and its body, the checks
// that run before any handler (Host, Origin, body size), dispatch by method
// and exact path, the CORS preflight answer and the answer writer.
#include "httpd/httpd_internal.h"

#include "core/halvo_core.h"
#include "httpd/handler_pool.h"

#include <QMap>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

HalvoCore* g_pHalvoCore = nullptr;
HalvoPortal* g_pHalvoPortal = nullptr;
int g_clientNum = 0;
bool g_IsActivating = false;
std::mutex g_mutex;

namespace httpd_test {
std::atomic<int> g_failQueue{0};
}

namespace {

struct Route {
    RouteHandler handler = nullptr;
    RouteRun run = RouteRun::MayWait;
};

QMap<QString, Route> handler_get;
QMap<QString, Route> handler_post;
QMap<QString, Route> handler_put;

const QMap<QString, Route>* RoutesOf(int method)
{
    switch (method) {
    case kMethodGet: return &handler_get;
    case kMethodPost: return &handler_post;
    case kMethodPut: return &handler_put;
    default: return nullptr;
    }
}

// The registered route of the request's method and path (null: none),
// looked up once per request.
const Route* RouteOf(connection_info_struct* con_info)
{
    if (!con_info->routeLooked) {
        con_info->routeLooked = true;
        const QMap<QString, Route>* routes = RoutesOf(con_info->method);
        if (routes != nullptr) {
            const auto it = routes->constFind(QString::fromUtf8(con_info->url));
            if (it != routes->constEnd())
                con_info->route = &it.value();
        }
    }
    return static_cast<const Route*>(con_info->route);
}

// A preflight, a registered quick route and a request for no route (a
// refusal after the key check) are answered on the polling thread.
bool RunsOnPollingThread(connection_info_struct* con_info)
{
    if (con_info->method == kMethodOptions)
        return true;
    const Route* route = RouteOf(con_info);
    return route == nullptr || route->run == RouteRun::Quick;
}

constexpr std::size_t kUrlBytes = 1024;

// The request whose handler runs on this (handler) thread: its answer is
// kept in the record and queued by the polling thread after the resume.
// Meanwhile the handler only reads the request's headers and arguments,
// which stay as they are while the connection is suspended.
thread_local connection_info_struct* t_deferredFor = nullptr;

const char kJson[] = "application/json";

void AddCommonHeaders(MHD_Response* response, MHD_Connection* connection)
{
    MHD_add_response_header(response, "Content-Type", kJson);
    MHD_add_response_header(response, "Accept-Charset", "utf-8");
    // Every request that gets here passed the origin check, so an Origin
    // it carries is an allowed one; a request without Origin is no browser
    // request and needs no CORS header.
    const char* origin = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Origin");
    if (origin != nullptr && origin[0] != '\0') {
        MHD_add_response_header(response, "Access-Control-Allow-Origin", origin);
        MHD_add_response_header(response, "Access-Control-Allow-Credentials", "true");
        MHD_add_response_header(response, "Vary", "Origin");
        // A page on the network asking for a loopback address.
        if (MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                        "Access-Control-Request-Private-Network") != nullptr)
            MHD_add_response_header(response, "Access-Control-Allow-Private-Network", "true");
    }
    MHD_add_response_header(response, "Access-Control-Allow-Methods",
                            "OPTIONS, POST, GET, PUT, DELETE");
    MHD_add_response_header(response, "Access-Control-Allow-Headers", "active-key, Content-Type");
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
}

int Queue(MHD_Connection* connection, int status, MHD_Response* response)
{
    int expected = httpd_test::g_failQueue.load();
    while (expected > 0) {
        if (httpd_test::g_failQueue.compare_exchange_weak(expected, expected - 1)) {
            MHD_destroy_response(response);
            return MHD_NO;
        }
    }
    const int r = MHD_queue_response(connection, static_cast<unsigned>(status), response);
    MHD_destroy_response(response);
    return r;
}

// A refusal of the pipeline: no CORS header, so a foreign page learns
// nothing from it; the connection is not kept.
int send_refusal(MHD_Connection* connection, int status, int error)
{
    const std::string text = BuildErrorJson(error);
    MHD_Response* response = MHD_create_response_from_buffer(
        text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr)
        return MHD_NO;
    MHD_add_response_header(response, "Content-Type", kJson);
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_add_response_header(response, "Connection", "close");
    return Queue(connection, status, response);
}

int MethodCode(const char* method)
{
    if (std::strcmp(method, "DELETE") == 0)
        return kMethodDelete;
    if (std::strcmp(method, "PUT") == 0)
        return kMethodPut;
    if (std::strcmp(method, "POST") == 0)
        return kMethodPost;
    if (std::strcmp(method, "GET") == 0)
        return kMethodGet;
    if (std::strcmp(method, "OPTIONS") == 0)
        return kMethodOptions;
    return kMethodOther;
}

// A declared body length: decimal digits only. false for anything else.
bool ParseLength(const char* text, std::size_t& length)
{
    length = 0;
    if (text == nullptr || text[0] == '\0')
        return true;
    std::size_t digits = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9' || ++digits > 18)
            return false;
        length = length * 10 + static_cast<std::size_t>(*p - '0');
    }
    return true;
}

void FreeRecord(connection_info_struct* con_info)
{
    if (con_info == nullptr)
        return;
    std::free(con_info->url);
    std::free(con_info->request_body);
    delete con_info;
}

// Runs the request on a handler thread while its connection is suspended;
// the resume brings it back to the polling thread with the answer.
void ServeDeferred(connection_info_struct* con_info)
{
    t_deferredFor = con_info;
    ServeHTTP(con_info);
    t_deferredFor = nullptr;
    MHD_resume_connection(con_info->connection);
}

// Host, Origin and body size, before anything of the request is stored:
// 0 when the request may go on, else the status of its refusal.
int PreCheck(MHD_Connection* connection, int method, std::size_t& declared, int& error)
{
    const PipelineLimits& limits = ApiLimits();
    error = kHttpdBadKey;
    const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Host");
    if (!HostNamesLocalApi(host, limits.hostName, limits.port))
        return MHD_HTTP_MISDIRECTED_REQUEST;
    const char* origin = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Origin");
    if (origin != nullptr) {
        const bool session = g_pHalvoCore != nullptr && g_pHalvoCore->IsActive();
        if (!ApiOrigins().Allowed(origin, session))
            return MHD_HTTP_FORBIDDEN;
    }
    declared = 0;
    if (method == kMethodPost || method == kMethodPut || method == kMethodDelete) {
        error = kHttpdBadId;
        const char* length =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length");
        if (!ParseLength(length, declared))
            return MHD_HTTP_BAD_REQUEST;
        if (declared > limits.maxBodyBytes)
            return MHD_HTTP_CONTENT_TOO_LARGE;
    }
    return 0;
}

MHD_Result AsResult(int r)
{
    return r == MHD_YES ? MHD_YES : MHD_NO;
}

}  // namespace

// ---- route registration --------------------------------------------------

int GET(const QString& path, RouteHandler handler, RouteRun run)
{
    handler_get.insert(path, Route{handler, run});
    return 0;
}

int POST(const QString& path, RouteHandler handler, RouteRun run)
{
    handler_post.insert(path, Route{handler, run});
    return 0;
}

int PUT(const QString& path, RouteHandler handler, RouteRun run)
{
    handler_put.insert(path, Route{handler, run});
    return 0;
}

void ClearRoutes()
{
    handler_get.clear();
    handler_post.clear();
    handler_put.clear();
}

QList<QPair<QString, QString>> RegisteredRoutes()
{
    QList<QPair<QString, QString>> routes;
    const QPair<const char*, const QMap<QString, Route>*> maps[] = {
        {"GET", &handler_get}, {"POST", &handler_post}, {"PUT", &handler_put}};
    for (const auto& m : maps) {
        for (auto it = m.second->constBegin(); it != m.second->constEnd(); ++it)
            routes.append({QLatin1String(m.first), it.key()});
    }
    return routes;
}

// ---- shared state --------------------------------------------------------

OriginPolicy& ApiOrigins()
{
    static OriginPolicy policy;
    return policy;
}

PipelineLimits& ApiLimits()
{
    static PipelineLimits limits;
    return limits;
}

bool ServerIsBusy()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_clientNum > kMaxClients - 1;
}

void AddClient()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_clientNum;
}

void ReduceClient()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    --g_clientNum;
}

bool IsActivating()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_IsActivating;
}

int StartActivating()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_IsActivating)
        return -1;
    g_IsActivating = true;
    return 0;
}

void FinishActivating()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_IsActivating = false;
}

bool EnterBusyGate()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_clientNum >= kMaxClients)
        return false;
    ++g_clientNum;
    return true;
}

// ---- key check, values, answers -----------------------------------------

int authentication_client(MHD_Connection* connection)
{
    // Header names are matched without regard to case, as HTTP defines
    // them; the first header of the name counts.
    const char* key = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "active-key");
    if (g_pHalvoCore == nullptr)
        return kHttpdBadKey;
    return g_pHalvoCore->Authentication(key ? QString::fromUtf8(key) : QString());
}

int iterator_keyValue(void* closure, MHD_ValueKind kind, const char* key, const char* value)
{
    auto* map = static_cast<QMap<QString, QString>*>(closure);
    if (map == nullptr || key == nullptr)
        return MHD_YES;
    if (kind == MHD_HEADER_KIND || kind == MHD_GET_ARGUMENT_KIND) {
        const QString name = QString::fromUtf8(key);
        if (!map->contains(name))
            map->insert(name, value ? QString::fromUtf8(value) : QString());
    }
    return MHD_YES;
}

namespace {
MHD_Result IterateInto(void* closure, MHD_ValueKind kind, const char* key, const char* value)
{
    return AsResult(iterator_keyValue(closure, kind, key, value));
}
}  // namespace

QMap<QString, QString> QueryArgs(MHD_Connection* connection)
{
    QMap<QString, QString> args;
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, IterateInto, &args);
    return args;
}

namespace {
void FreeAnswer(void* text)
{
    delete static_cast<std::string*>(text);
}
}  // namespace

int send_response(MHD_Connection* connection, int status, const char* text)
{
    return send_response(connection, status, std::string(text ? text : ""));
}

int send_response(MHD_Connection* connection, int status, const std::string& text)
{
    return send_response(connection, status, std::string(text));
}

int send_response(MHD_Connection* connection, int status, std::string&& text)
{
    if (t_deferredFor != nullptr && t_deferredFor->connection == connection) {
        t_deferredFor->answered = true;
        t_deferredFor->answerStatus = status;
        t_deferredFor->answer = std::move(text);
        return MHD_YES;
    }
    // Up to the first NUL, as for a C text.
    const std::size_t length = std::strlen(text.c_str());
    // The response keeps the text itself, not a copy (a keep-alive answer
    // is hundreds of kilobytes), and frees it when it is done.
    auto* owned = new (std::nothrow) std::string(std::move(text));
    if (owned == nullptr)
        return MHD_NO;
    MHD_Response* response =
        MHD_create_response_from_buffer_with_free_callback_cls(length, owned->data(), &FreeAnswer, owned);
    if (response == nullptr) {
        delete owned;
        return MHD_NO;
    }
    AddCommonHeaders(response, connection);
    return Queue(connection, status, response);
}

// ---- dispatch ------------------------------------------------------------

int ServeHTTP(connection_info_struct* con_info)
{
    MHD_Connection* connection = con_info->connection;
    if (con_info->method == kMethodOptions)
        return send_response(connection, 204, "");
    if (const Route* route = RouteOf(con_info)) {
        // A server made without a transfer core has nothing to serve.
        if (g_pHalvoCore == nullptr)
            return send_response(connection, 503, BuildErrorJson(kCorePartsMissing));
        return route->handler(con_info);
    }
    if (!EnterBusyGate())
        return send_response(connection, 200, BuildErrorJson(kHttpdBusy));
    const int r = authentication_client(connection);
    ReduceClient();
    if (r != 0)
        return send_response(connection, 200, BuildErrorJson(r));
    return send_response(connection, 404, BuildErrorJson(0));
}

MHD_Result answer_to_connection(void* closure, MHD_Connection* connection, const char* url,
                                const char* method, const char*, const char* upload_data,
                                size_t* upload_data_size, void** con_cls)
{
    auto* con_info = static_cast<connection_info_struct*>(*con_cls);
    if (con_info == nullptr) {
        con_info = new (std::nothrow) connection_info_struct;
        if (con_info == nullptr)
            return MHD_NO;
        con_info->connection = connection;
        con_info->url = static_cast<char*>(std::calloc(kUrlBytes, 1));
        if (con_info->url == nullptr) {
            delete con_info;
            return MHD_NO;
        }
        // Cut at 1023 bytes; the rest of the buffer is zero already.
        if (url != nullptr)
            std::memcpy(con_info->url, url, std::min(std::strlen(url), kUrlBytes - 1));
        con_info->method = MethodCode(method ? method : "");
        *con_cls = con_info;

        std::size_t declared = 0;
        int error = 0;
        if (const int status = PreCheck(connection, con_info->method, declared, error)) {
            // Refused before any handler runs and before any body is read.
            con_info->served = true;
            return AsResult(send_refusal(connection, status, error));
        }
        if (con_info->method == kMethodPost || con_info->method == kMethodPut ||
            con_info->method == kMethodDelete) {
            con_info->declared = declared;
            con_info->request_body = static_cast<char*>(std::calloc(declared + 1, 1));
            if (con_info->request_body == nullptr) {
                *con_cls = nullptr;
                FreeRecord(con_info);
                return MHD_NO;
            }
        }
        return MHD_YES;
    }

    if (*upload_data_size != 0) {
        if (!con_info->served && con_info->request_body != nullptr) {
            const std::size_t stored = static_cast<std::size_t>(con_info->body_size);
            const std::size_t room = con_info->declared - stored;
            const std::size_t n = *upload_data_size < room ? *upload_data_size : room;
            std::memcpy(con_info->request_body + stored, upload_data, n);
            con_info->body_size = static_cast<int>(stored + n);
            con_info->request_body[con_info->body_size] = '\0';
        }
        *upload_data_size = 0;
        return MHD_YES;
    }

    // The request is complete. It is dispatched once: when its answer could
    // not be queued, the connection is closed instead of running it again.
    if (con_info->served) {
        // Back from a handler thread: queue the answer it gave.
        if (!con_info->answered)
            return MHD_NO;
        con_info->answered = false;
        return AsResult(send_response(connection, con_info->answerStatus, std::move(con_info->answer)));
    }
    con_info->served = true;
    // A whole request came: a client, not an idle or half-open connection
    // holding a place, so it gets the normal idle timeout from now on.
    MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT,
                              ApiLimits().connectionTimeoutSec);
    auto* pool = static_cast<HandlerPool*>(closure);
    if (pool == nullptr)
        return AsResult(ServeHTTP(con_info));
    // No new work while the server stops. A request answered here needs no
    // place: the stop joins this thread before the daemon goes.
    if (RunsOnPollingThread(con_info))
        return pool->Accepting() ? AsResult(ServeHTTP(con_info)) : MHD_NO;
    if (!pool->Reserve())
        return MHD_NO;
    MHD_suspend_connection(connection);
    pool->Run([con_info] { ServeDeferred(con_info); });
    return MHD_YES;
}

void request_completed(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode)
{
    auto* con_info = static_cast<connection_info_struct*>(*con_cls);
    if (con_info == nullptr)
        return;
    FreeRecord(con_info);
    *con_cls = nullptr;
}
