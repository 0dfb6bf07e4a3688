// Local API benchmark over kept-alive HTTPS connections:
//  - POST keepalive with 1000 live tasks in the session: p99 latency, target
//    below 5 ms;
//  - 8 concurrent kept-alive clients: requests per second of the local API
//    against a bare libmicrohttpd TLS server (thread per connection, the
//    same key and certificate) answering the same bytes; target at least
//    50 %.
#include "api_test_support.h"

#include <QCoreApplication>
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
constexpr int kLatencyRequests = 3000;
constexpr int kClients = 8;
constexpr auto kThroughputRun = std::chrono::seconds(3);

ApiEnv* g_env = nullptr;
std::unique_ptr<ApiClient> g_page;

// 1000 upload tasks, each of a one-file package on the server, created but
// not started; waits until the task cache holds them all.
bool MakeLiveTasks()
{
    for (int i = 0; i < kLiveTasks; ++i) {
        velbrook::devserver::Package p;
        p.id = "pkb" + std::to_string(i);
        p.projectId = "prj";
        p.title = "Bench " + std::to_string(i);
        p.sender = "u1";
        velbrook::devserver::File f;
        f.id = "flb" + std::to_string(i);
        f.packageId = p.id;
        f.name = "f" + std::to_string(i) + ".bin";
        f.path = "/";
        f.absPath = "/tmp/f" + std::to_string(i) + ".bin";
        f.content = "x";
        f.complete = false;
        if (!g_env->server().addPackage(p) || !g_env->server().addFile(f))
            return false;
        const Reply r = g_page->Post(Api("task"), R"({"taskType":"upload","pkgId":")" + p.id + R"("})");
        if (r.json().value("error").toInt(-1) != 0)
            return false;
    }
    return PumpUntil(
        [] {
            return g_page->Get(Api("task-list?taskType=upload&pageNum=1&pageSize=1"))
                       .json()
                       .value("totalNum")
                       .toInt() == kLiveTasks;
        },
        60000);
}

double Percentile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * (v.size() - 1))];
}

void BM_KeepAliveWith1000LiveTasks(benchmark::State& state)
{
    std::vector<double> ms;
    ms.reserve(kLatencyRequests);
    for (auto _ : state) {
        ms.clear();
        for (int i = 0; i < kLatencyRequests; ++i) {
            const auto t0 = Clock::now();
            const Reply r = g_page->RequestHere("POST", Api("keepalive"), "", {});
            const auto t1 = Clock::now();
            if (r.status != 200 || r.json().value("error").toInt(-1) != 0) {
                state.SkipWithError("keepalive failed");
                return;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
        double total = 0;
        for (double m : ms)
            total += m;
        state.SetIterationTime(total / 1000.0);
    }
    const double p50 = Percentile(ms, 0.50);
    const double p99 = Percentile(ms, 0.99);
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = p99;
    std::printf("keepalive with %d live tasks over kept-alive HTTPS: p50 %.3f ms, p99 %.3f ms "
                "(target p99 < 5 ms): %s; new connections for the last request: %ld (kept alive)\n",
                kLiveTasks, p50, p99, p99 < 5.0 ? "met" : "NOT met", g_page->ConnectionsOpened());
}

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

// Requests per second of kClients kept-alive clients for the run time.
double Throughput(int port, const std::string& method, const std::string& path, const std::string& origin,
                  const std::string& key, std::atomic<int>& failures)
{
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            ApiClient c(port, g_env->httpd().CertificateFile().toStdString());
            c.origin = origin;
            c.key = key;
            while (!stop) {
                const Reply r = c.RequestHere(method, path, "", {});
                if (r.status != 200)
                    ++failures;
                ++done;
            }
        });
    }
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(kThroughputRun);
    stop = true;
    for (std::thread& t : clients)
        t.join();
    return done / std::chrono::duration<double>(Clock::now() - t0).count();
}

void Compare(benchmark::State& state, const std::string& method, const std::string& route)
{
    // The answer the API gives in the steady state (queued events already
    // drained), served by the bare server as is.
    g_page->RequestHere(method, Api(route), "", {});
    const Reply sample = g_page->RequestHere(method, Api(route), "", {});
    BareServer bare;
    bare.body = sample.body;
    bare.key = ReadFile(g_env->httpd().KeyFile()).toStdString();
    bare.cert = ReadFile(g_env->httpd().CertificateFile()).toStdString();
    const int barePort = bare.Start();
    if (barePort == 0) {
        state.SkipWithError("bare server did not start");
        return;
    }
    double api = 0, plain = 0;
    std::atomic<int> failures{0};
    for (auto _ : state) {
        plain = Throughput(barePort, method, "/", "", "", failures);
        api = Throughput(g_env->port(), method, Api(route), g_env->serverOrigin(), g_page->key, failures);
    }
    state.counters["api_rps"] = api;
    state.counters["bare_rps"] = plain;
    state.counters["ratio"] = api / plain;
    std::printf("%d kept-alive clients, %s %s (%zu answer bytes): local API %.0f req/s, bare "
                "libmicrohttpd TLS %.0f req/s, ratio %.2f (target >= 0.50): %s; failed requests %d\n",
                kClients, method.c_str(), route.c_str(), sample.body.size(), api, plain, api / plain,
                api / plain >= 0.5 && failures == 0 ? "met" : "NOT met", failures.load());
}

void BM_ThroughputKeepAlive(benchmark::State& state) { Compare(state, "POST", "keepalive"); }
void BM_ThroughputAppInfo(benchmark::State& state) { Compare(state, "GET", "app"); }

}  // namespace

BENCHMARK(BM_KeepAliveWith1000LiveTasks)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThroughputKeepAlive)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThroughputAppInfo)->Iterations(1)->Unit(benchmark::kMillisecond);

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
        if (env.Activate(*g_page, "tok-1").value("error").toInt(-1) != 0 || !MakeLiveTasks()) {
            std::fprintf(stderr, "no session with %d live tasks\n", kLiveTasks);
            return 1;
        }
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        g_page.reset();
        g_env = nullptr;
    }
    curl_global_cleanup();
    return result;
}
