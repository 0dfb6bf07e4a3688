// Local API benchmark over kept-alive HTTPS connections, with 1000 upload
// tasks transferring (paced by the stand-in, so they stay transferring and
// every keep-alive answer holds 1000 task objects):
//  - POST keepalive, one client: p99 latency, target below 5 ms;
//  - 8 concurrent kept-alive clients, POST keepalive and GET app: the local
//    API against a bare libmicrohttpd TLS server (thread per connection,
//    the same key and certificate) answering the same bytes, runs of the
//    two interleaved; targets 0.8 (keepalive) and 0.8 (app) of the bare
//    server.
#include "api_test_support.h"
#include "interleaved_compare.h"

#include "HalvoDispatch.h"
#include "halvokit/halvokit_control.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QThread>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLiveTasks = 1000;
constexpr int kLatencyRequests = 1000;
constexpr int kClients = 8;
// Each task sends one file of kFileBytes in steps of kPaceBytes every
// kPaceMs: about 4 minutes, longer than the whole benchmark.
constexpr int kFileBytes = 128 << 10;
constexpr int kPaceBytes = 256;
constexpr int kPaceMs = 500;

ApiEnv* g_env = nullptr;
std::unique_ptr<ApiClient> g_page;

// ---- throughput ------------------------------------------------------------

// A bare TLS server answering every request with the same bytes.
struct BareServer {
    std::string body;
    MHD_Daemon* daemon = nullptr;
    std::string key, cert;

    static MHD_Result Answer(void* cls, MHD_Connection* c, const char*, const char*, const char*,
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
        auto* self = static_cast<BareServer*>(cls);
        MHD_Response* r = MHD_create_response_from_buffer(
            self->body.size(), const_cast<char*>(self->body.data()), MHD_RESPMEM_PERSISTENT);
        MHD_add_response_header(r, "Content-Type", "application/json");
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

// kClients kept-alive clients of one server. They connect before the
// transfers start: a thousand transfers hold two thousand descriptors, and
// a select-based server (the bare one) refuses a connection on a higher
// one; every client is used at least every few seconds, well inside the
// servers' idle timeout.
struct ClientGroup {
    std::vector<std::unique_ptr<ApiClient>> clients;
    std::string prefix;  // path prefix: Api("") or "/"
    std::atomic<int> failures{0};

    ClientGroup(int port, const std::string& origin, const std::string& key, std::string pathPrefix)
        : prefix(std::move(pathPrefix))
    {
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<ApiClient>(port, g_env->httpd().CertificateFile().toStdString()));
            clients.back()->origin = origin;
            clients.back()->key = key;
        }
    }
    // `requests` requests from every client at once.
    void Run(const std::string& method, const std::string& route, int requests)
    {
        std::vector<std::thread> threads;
        for (auto& c : clients)
            threads.emplace_back([&, client = c.get()] {
                for (int i = 0; i < requests; ++i)
                    if (client->RequestHere(method, prefix + route, "", {}).status != 200)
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

void Compare(benchmark::State& state, const std::string& method, const std::string& route, int perClient,
             double target)
{
    // The answer the API gives in the steady state (queued events already
    // drained), served by the bare server as is.
    g_page->RequestHere(method, Api(route), "", {});
    const Reply sample = g_page->RequestHere(method, Api(route), "", {});
    g_bare->body = sample.body;  // no request is in flight now
    const vbench::Side api{"local API", [&] { g_apiClients->Run(method, route, perClient); }};
    const vbench::Side plain{"bare libmicrohttpd TLS", [&] { g_bareClients->Run(method, route, perClient); }};
    for (auto _ : state) {
        const vbench::Comparison c = vbench::Interleave(vbench::Rounds(7), api, plain);
        char what[160];
        std::snprintf(what, sizeof what, "%d kept-alive clients x %d requests, %s %s (%zu answer bytes)", kClients,
                      perClient, method.c_str(), route.c_str(), sample.body.size());
        vbench::Report(state, what, api, plain, c, target);
        const double perRun = kClients * perClient;
        std::fprintf(stderr, "  requests/s at the median: local API %.0f, bare %.0f; failed requests %d\n",
                     perRun / c.ours.median, perRun / c.theirs.median,
                     g_apiClients->failures.load() + g_bareClients->failures.load());
    }
}

void BM_ThroughputKeepAlive(benchmark::State& state) { Compare(state, "POST", "keepalive", 40, 0.8); }
void BM_ThroughputAppInfo(benchmark::State& state) { Compare(state, "GET", "app", 400, 0.8); }

}  // namespace

BENCHMARK(BM_KeepAliveWith1000TransferringTasks)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThroughputKeepAlive)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThroughputAppInfo)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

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
        g_bare->body = "{}";
        g_bare->key = ReadFile(env.httpd().KeyFile()).toStdString();
        g_bare->cert = ReadFile(env.httpd().CertificateFile()).toStdString();
        const int barePort = g_bare->Start();
        if (barePort == 0) {
            std::fprintf(stderr, "the bare server did not start\n");
            return 1;
        }
        g_apiClients = std::make_unique<ClientGroup>(env.port(), env.serverOrigin(), g_page->key, Api(""));
        g_bareClients = std::make_unique<ClientGroup>(barePort, "", "", "/");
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
