// Local API benchmark over kept-alive HTTPS connections, with 1000 upload
// tasks transferring (paced by the stand-in, so they stay transferring and
// every keep-alive answer holds 1000 task objects):
//  - POST keepalive, one client: p99 latency, target below 5 ms;
//  - 8 and 16 concurrent kept-alive clients, POST keepalive and GET app:
//    the local API against a bare libmicrohttpd TLS server (thread per
//    connection, the same key and certificate) that does the same work for
//    every request: it asks the same core and builds the same answer with
//    the same writer and headers, only without the pipeline (Host, Origin
//    and key checks, gates, dispatch); the clients of both send the same
//    requests and get the same answers, byte for byte; runs of the two
//    interleaved; target 0.8 of the bare server.
#include "api_test_support.h"
#include "interleaved_compare.h"

#include "HalvoDispatch.h"
#include "halvokit/halvokit_control.h"
#include "httpd/task_json.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QThread>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <microhttpd.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLiveTasks = 1000;
constexpr int kLatencyRequests = 1000;
// Kept-alive clients made for each server; a run uses the first n.
constexpr int kMostClients = 16;
// Each task sends one file of kFileBytes in steps of kPaceBytes every
// kPaceMs: about 4 minutes, longer than the whole benchmark.
constexpr int kFileBytes = 128 << 10;
constexpr int kPaceBytes = 256;
constexpr int kPaceMs = 500;

ApiEnv* g_env = nullptr;
std::unique_ptr<ApiClient> g_page;

// ---- throughput ------------------------------------------------------------

// A bare TLS server that builds each answer as the local API's route does,
// from the same core, with the same headers: keepalive, and app for any
// other path.
struct BareServer {
    HalvoCore* core = nullptr;
    MHD_Daemon* daemon = nullptr;
    std::string key, cert;

    std::string Build(const char* url) const
    {
        if (std::strcmp(url, Api("keepalive").c_str()) == 0) {
            QList<PackageEvent> packageEvents;
            QList<TaskEvent> taskEvents;
            QList<RealTimeTask> tasks;
            const int error = core->KeepAlive(packageEvents, taskEvents, tasks);
            return BuildKeepAliveJson(error, packageEvents, taskEvents, tasks);
        }
        QString appVersion, kitVersion, engineVersion;
        const int appType = core->GetAppType();
        const int error = core->GetAppVersion(appVersion, kitVersion, engineVersion);
        return BuildAppInfoJson(error, appType, appVersion, kitVersion, engineVersion);
    }
    static MHD_Result Answer(void* cls, MHD_Connection* c, const char* url, const char*, const char*,
                             const char*, size_t* size, void** slot)
    {
        if (*slot == nullptr) {
            *slot = c;
            return MHD_YES;
        }
        if (*size != 0) {
            *size = 0;
            return MHD_YES;
        }
        const std::string body = static_cast<BareServer*>(cls)->Build(url);
        MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                          MHD_RESPMEM_MUST_COPY);
        MHD_add_response_header(r, "Content-Type", "application/json");
        MHD_add_response_header(r, "Accept-Charset", "utf-8");
        if (const char* origin = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Origin")) {
            MHD_add_response_header(r, "Access-Control-Allow-Origin", origin);
            MHD_add_response_header(r, "Access-Control-Allow-Credentials", "true");
            MHD_add_response_header(r, "Vary", "Origin");
        }
        MHD_add_response_header(r, "Access-Control-Allow-Methods", "OPTIONS, POST, GET, PUT, DELETE");
        MHD_add_response_header(r, "Access-Control-Allow-Headers", "active-key, Content-Type");
        MHD_add_response_header(r, "Cache-Control", "no-store");
        MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
        const MHD_Result q = MHD_queue_response(c, 200, r);
        MHD_destroy_response(r);
        return q;
    }
    int Start()
    {
        daemon = MHD_start_daemon(MHD_USE_TLS | MHD_USE_THREAD_PER_CONNECTION |
                                      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ITC,
                                  0, nullptr, nullptr, &Answer, this, MHD_OPTION_HTTPS_MEM_KEY,
                                  key.c_str(), MHD_OPTION_HTTPS_MEM_CERT, cert.c_str(),
                                  MHD_OPTION_END);
        if (daemon == nullptr)
            return 0;
        return MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT)->port;
    }
    ~BareServer()
    {
        if (daemon)
            MHD_stop_daemon(daemon);
    }
};

// kMostClients kept-alive clients of one server. They connect before the
// transfers start: a thousand transfers hold two thousand descriptors, and
// a select-based server (the bare one) refuses a connection on a higher
// one; every client is used at least every few seconds, well inside the
// servers' idle timeout.
struct ClientGroup {
    std::vector<std::unique_ptr<ApiClient>> clients;
    std::atomic<int> failures{0};

    ClientGroup(int port, const std::string& origin, const std::string& key)
    {
        for (int i = 0; i < kMostClients; ++i) {
            clients.push_back(std::make_unique<ApiClient>(port, g_env->httpd().CertificateFile().toStdString()));
            clients.back()->origin = origin;
            clients.back()->key = key;
        }
    }
    // `requests` requests from each of the first n clients at once.
    void Run(const std::string& method, const std::string& route, int requests, int n = kMostClients)
    {
        std::vector<std::thread> threads;
        for (int k = 0; k < n; ++k)
            threads.emplace_back([&, client = clients[static_cast<size_t>(k)].get()] {
                for (int i = 0; i < requests; ++i)
                    if (client->RequestHere(method, Api(route), "", {}).status != 200)
                        ++failures;
            });
        for (std::thread& t : threads)
            t.join();
    }
    void Ping() { Run("GET", "app", 1); }
};

std::unique_ptr<BareServer> g_bare;
std::unique_ptr<ClientGroup> g_apiClients, g_bareClients;

void PingClientGroups()
{
    g_apiClients->Ping();
    g_bareClients->Ping();
}

int KeepAliveTasks()
{
    return g_page->RequestHere("POST", Api("keepalive"), "", {}).json().value("tasks").toArray().size();
}

// 1000 upload tasks, each of a one-file package on the server with its file
// on the local disk, all started at once (the limit of concurrent uploads
// raised for the run); waits until every keep-alive answer lists them all.
bool MakeTransferringTasks()
{
    hlvc_ctl_pace(kPaceBytes, kPaceMs);
    HalvoCoreSessionPeer::UploadDispatch(g_env->core())->SetMaxConcurrentNum(kLiveTasks);
    const std::string content(kFileBytes, 'x');
    for (int i = 0; i < kLiveTasks; ++i) {
        if (i % 100 == 0)
            PingClientGroups();
        const std::string pkg = "pkb" + std::to_string(i);
        if (!AddOneFileUploadPackage(g_env->server(), pkg, "Bench " + std::to_string(i), "flb" + std::to_string(i),
                                     g_env->files().toStdString() + "/f" + std::to_string(i) + ".bin", content))
            return false;
        const Reply r = g_page->Post(Api("task"), R"({"taskType":"upload","pkgId":")" + pkg + R"("})");
        if (r.json().value("error").toInt(-1) != 0)
            return false;
        const std::string id = r.json().value("taskId").toString().toStdString();
        const Reply s = g_page->Post(Api("start-task"), R"({"taskType":"upload","taskId":")" + id + R"("})");
        const int started = s.json().value("error").toInt(-1);
        if (started != 0 && started != 6)  // 6: already set going
            return false;
    }
    return PumpUntil(
        [] {
            PingClientGroups();
            return KeepAliveTasks() == kLiveTasks;
        },
        120000);
}

double Percentile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * (v.size() - 1))];
}

void BM_KeepAliveWith1000TransferringTasks(benchmark::State& state)
{
    std::vector<double> ms;
    ms.reserve(kLatencyRequests);
    int listed = kLiveTasks;
    for (auto _ : state) {
        for (int i = 0; i < kLatencyRequests; ++i) {
            if (i % 200 == 0)
                PingClientGroups();
            const auto t0 = Clock::now();
            const Reply r = g_page->RequestHere("POST", Api("keepalive"), "", {});
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            if (r.status != 200 || r.json().value("error").toInt(-1) != 0) {
                state.SkipWithError("keepalive failed");
                return;
            }
            if (i % 100 == 0)
                listed = std::min(listed, r.json().value("tasks").toArray().size());
        }
    }
    const double p50 = Percentile(ms, 0.50);
    const double p99 = Percentile(ms, 0.99);
    state.counters["p50_ms"] = p50;
    std::fprintf(stderr, "keepalive over kept-alive HTTPS, %d tasks in every answer checked (%ld new connections): "
                 "p50 %.3f ms, max %.3f ms\n", listed, g_page->ConnectionsOpened(), p50,
                 *std::max_element(ms.begin(), ms.end()));
    vbench::ReportFigure(state, "keepalive p99 with 1000 transferring tasks", p99, "ms", 5.0, true);
}

// CPU time and context switches of the whole process over the runs of one
// side (the clients' share is the same on both sides).
struct UsageMark {
    rusage at{};
    UsageMark() { getrusage(RUSAGE_SELF, &at); }
};
struct ProcessUsage {
    double cpuMs = 0;
    double switches = 0;
    void Add(const UsageMark& from)
    {
        rusage now{};
        getrusage(RUSAGE_SELF, &now);
        const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
        cpuMs += ms(now.ru_utime) - ms(from.at.ru_utime) + ms(now.ru_stime) - ms(from.at.ru_stime);
        switches += static_cast<double>(now.ru_nvcsw - from.at.ru_nvcsw + now.ru_nivcsw - from.at.ru_nivcsw);
    }
};

// Both servers' answers to one request, asked one right after the other
// until they match (a cache refresh in between changes the live figures);
// the bare server must give the very bytes and headers of the local API.
bool SameAnswers(const std::string& method, const std::string& route, size_t& bytes)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        const Reply ours = g_apiClients->clients[0]->RequestHere(method, Api(route), "", {});
        const Reply bare = g_bareClients->clients[0]->RequestHere(method, Api(route), "", {});
        bytes = ours.body.size();
        auto oursHeaders = ours.headers, bareHeaders = bare.headers;
        oursHeaders.erase("date");
        bareHeaders.erase("date");
        if (ours.status == 200 && ours.body == bare.body && oursHeaders == bareHeaders)
            return true;
    }
    return false;
}

void Compare(benchmark::State& state, const std::string& method, const std::string& route, int perClient,
             double target)
{
    const int clients = static_cast<int>(state.range(0));
    size_t answerBytes = 0;
    if (!SameAnswers(method, route, answerBytes)) {
        state.SkipWithError("the bare server's answer differs from the local API's");
        return;
    }
    ProcessUsage apiUsage, bareUsage;
    const vbench::Side api{"local API", [&] {
                               const UsageMark mark;
                               g_apiClients->Run(method, route, perClient, clients);
                               apiUsage.Add(mark);
                           }};
    const vbench::Side plain{"bare libmicrohttpd TLS, same work", [&] {
                                 const UsageMark mark;
                                 g_bareClients->Run(method, route, perClient, clients);
                                 bareUsage.Add(mark);
                             }};
    for (auto _ : state) {
        const vbench::Comparison c = vbench::Interleave(vbench::Rounds(7), api, plain);
        char what[160];
        std::snprintf(what, sizeof what, "%d kept-alive clients x %d requests, %s %s (%zu answer bytes)", clients,
                      perClient, method.c_str(), route.c_str(), answerBytes);
        vbench::Report(state, what, api, plain, c, target);
        const double perRun = clients * perClient;
        std::fprintf(stderr, "  requests/s at the median: local API %.0f, bare %.0f; failed requests %d\n",
                     perRun / c.ours.median, perRun / c.theirs.median,
                     g_apiClients->failures.load() + g_bareClients->failures.load());
        const double requests = perRun * vbench::Rounds(7);
        std::fprintf(stderr,
                     "  per request (whole process, clients included): CPU %.3f ms against %.3f ms, "
                     "context switches %.2f against %.2f\n",
                     apiUsage.cpuMs / requests, bareUsage.cpuMs / requests, apiUsage.switches / requests,
                     bareUsage.switches / requests);
    }
}

void BM_ThroughputKeepAlive(benchmark::State& state) { Compare(state, "POST", "keepalive", 40, 0.8); }
void BM_ThroughputAppInfo(benchmark::State& state) { Compare(state, "GET", "app", 400, 0.8); }

}  // namespace

BENCHMARK(BM_KeepAliveWith1000TransferringTasks)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThroughputKeepAlive)->Arg(8)->Arg(16)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThroughputAppInfo)->Arg(8)->Arg(16)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    TempFolder home;
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int result = 0;
    {
        QCoreApplication app(argc, argv);
        QCoreApplication::setOrganizationName(QStringLiteral("VelbrookBench"));
        QCoreApplication::setApplicationName(QStringLiteral("httpd"));
        benchmark::Initialize(&argc, argv);
        ApiEnv env;
        g_env = &env;
        if (!env.ok()) {
            std::fprintf(stderr, "the local API did not start\n");
            return 1;
        }
        g_page = env.Page();
        const bool active = env.Activate(*g_page, "tok-1").value("error").toInt(-1) == 0;
        g_bare = std::make_unique<BareServer>();
        g_bare->core = &env.core();
        g_bare->key = ReadFile(env.httpd().KeyFile()).toStdString();
        g_bare->cert = ReadFile(env.httpd().CertificateFile()).toStdString();
        const int barePort = g_bare->Start();
        if (barePort == 0) {
            std::fprintf(stderr, "the bare server did not start\n");
            return 1;
        }
        g_apiClients = std::make_unique<ClientGroup>(env.port(), env.serverOrigin(), g_page->key);
        g_bareClients = std::make_unique<ClientGroup>(barePort, env.serverOrigin(), g_page->key);
        if (!active || !MakeTransferringTasks()) {
            std::fprintf(stderr, "no session with %d transferring tasks (%d listed)\n%s\n", kLiveTasks,
                         KeepAliveTasks(),
                         g_page->Get(Api("task-list?taskType=upload&pageNum=1&pageSize=2")).body.c_str());
            return 1;
        }
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        hlvc_ctl_pace(0, 0);
        g_apiClients.reset();
        g_bareClients.reset();
        g_bare.reset();
        g_page.reset();
        g_env = nullptr;
    }
    curl_global_cleanup();
    return result;
}
