// Internals of the local API shared by the pipeline and the route
// handlers: the request record, the process-wide state, the gates and the
// common handler frame.
#ifndef VELBROOK_HTTPD_HTTPD_INTERNAL_H
#define VELBROOK_HTTPD_HTTPD_INTERNAL_H

#include "httpd/halvo_httpd.h"
#include "httpd/origin_policy.h"
#include "httpd/task_json.h"

#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

#include <microhttpd.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

class HalvoCore;
class HalvoPortal;

// One request, from the first call of the access handler to its completion.
struct connection_info_struct {
    MHD_Connection* connection = nullptr;
    int method = -1;     // -1 other, 0 GET, 1 POST, 2 PUT, 3 DELETE, 4 OPTIONS
    char* url = nullptr;  // own 1024-byte buffer, NUL-terminated
    int body_size = 0;   // body bytes stored so far
    char* request_body = nullptr;  // declared length + 1 bytes, or null without a body
    std::size_t declared = 0;      // the declared body length
    bool served = false;  // dispatched once; a request never runs twice
    // The registered route of its method and path, once looked up (null:
    // none).
    bool routeLooked = false;
    const void* route = nullptr;
    // The answer a handler gave on a handler thread, queued by the polling
    // thread once the connection is resumed.
    bool answered = false;
    int answerStatus = 0;
    std::string answer;
};

constexpr int kMethodOther = -1;
constexpr int kMethodGet = 0;
constexpr int kMethodPost = 1;
constexpr int kMethodPut = 2;
constexpr int kMethodDelete = 3;
constexpr int kMethodOptions = 4;

// Refusal codes of the pipeline itself.
constexpr int kHttpdBusy = 8;
constexpr int kHttpdBadKey = 9;
constexpr int kHttpdActivating = 10;
// An id in a request that cannot be an id (see IsSafeId).
constexpr int kHttpdBadId = 2;

// Most requests inside the busy gate at once.
constexpr int kMaxClients = 10;

extern HalvoCore* g_pHalvoCore;
extern HalvoPortal* g_pHalvoPortal;
extern int g_clientNum;
extern bool g_IsActivating;
extern std::mutex g_mutex;

// The allowed web origins (saved servers, extras, the session's server).
OriginPolicy& ApiOrigins();

// What the pipeline checks each request against; set by the start before
// the daemon runs, read by the polling and handler threads.
struct PipelineLimits {
    QString hostName;
    int port = 0;
    std::size_t maxBodyBytes = 0;
    // The idle timeout of a connection that has delivered a whole request
    // (until then the daemon's shorter one holds).
    unsigned connectionTimeoutSec = 0;
};
PipelineLimits& ApiLimits();

// The gates, each taking g_mutex for its step alone.
bool ServerIsBusy();
void AddClient();
void ReduceClient();
bool IsActivating();
int StartActivating();  // -1 when already set, else 0
void FinishActivating();
// Test-and-raise of the busy gate: false (count unchanged) when full.
bool EnterBusyGate();

// The key check: 0 when the "active-key" header (first of that name, any
// case) holds the session's access key, else the refusal code.
int authentication_client(MHD_Connection* connection);

// Answers status and the JSON text with the CORS headers; the queueing
// result (MHD_NO when nothing could be queued).
int send_response(MHD_Connection* connection, int status, const char* text);
int send_response(MHD_Connection* connection, int status, const std::string& text);
int send_response(MHD_Connection* connection, int status, std::string&& text);

int iterator_keyValue(void* closure, MHD_ValueKind kind, const char* key, const char* value);
// The query arguments, first value of each name.
QMap<QString, QString> QueryArgs(MHD_Connection* connection);

// The common frame of every route handler: activation gate (when asked),
// busy gate, key check (when asked), the route's work (returning the
// answer text), release of the place, answer with status 200.
enum FrameFlags : unsigned {
    kFrameKey = 1u,
    kFrameActivationGate = 2u,
};

class BusyPlace {
public:
    BusyPlace() = default;
    ~BusyPlace() { Release(); }
    BusyPlace(const BusyPlace&) = delete;
    BusyPlace& operator=(const BusyPlace&) = delete;
    void Hold() { m_held = true; }
    void Release()
    {
        if (m_held)
            ReduceClient();
        m_held = false;
    }

private:
    bool m_held = false;
};

template <typename Work>
int RunFrame(connection_info_struct* con_info, unsigned flags, Work&& work)
{
    MHD_Connection* c = con_info->connection;
    if ((flags & kFrameActivationGate) && IsActivating())
        return send_response(c, 200, BuildErrorJson(kHttpdActivating));
    if (!EnterBusyGate())
        return send_response(c, 200, BuildErrorJson(kHttpdBusy));
    BusyPlace place;
    place.Hold();
    if (flags & kFrameKey) {
        if (const int r = authentication_client(c)) {
            place.Release();
            return send_response(c, 200, BuildErrorJson(r));
        }
    }
    std::string answer = work(place);
    place.Release();
    return send_response(c, 200, std::move(answer));
}

// libmicrohttpd's callbacks and the dispatch of a complete request. The
// access handler's closure is the HandlerPool that runs the handlers
// (null: they run on the polling thread).
MHD_Result answer_to_connection(void* closure, MHD_Connection* connection, const char* url,
                                const char* method, const char* version, const char* upload_data,
                                size_t* upload_data_size, void** con_cls);
void request_completed(void* closure, MHD_Connection* connection, void** con_cls,
                       MHD_RequestTerminationCode code);
int ServeHTTP(connection_info_struct* con_info);
// Empties the route table (a new server object fills it again).
void ClearRoutes();
// The registered routes as method ("GET", "POST", "PUT") and path.
QList<QPair<QString, QString>> RegisteredRoutes();

// Test hooks of the pipeline.
namespace httpd_test {
// The next n answers are not queued (as when libmicrohttpd refuses one).
extern std::atomic<int> g_failQueue;
}  // namespace httpd_test

#endif
