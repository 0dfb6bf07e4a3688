// The time the page's request waits behind 1,000 held connections (idle
// TCP connections, TLS handshakes stopped after their first bytes and
// requests whose headers never end), against the same request with none
// held. Each request opens its own connection, as a page does when it
// comes in, so the figure includes the TCP and TLS handshakes. The two
// sides alternate round by round; wall-clock time; min, median and max.
#include "api_test_support.h"
#include "raw_connection.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHeld = 1000;
constexpr int kRounds = 5;
constexpr int kRequestsPerRound = 40;

ApiEnv* g_env = nullptr;

struct Figures {
    double min = 0, median = 0, max = 0;
};

Figures Summary(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

// Milliseconds of one GET app on a new connection; negative when it failed.
double NewConnectionRequest()
{
    ApiClient c(g_env->port(), g_env->httpd().CertificateFile().toStdString());
    c.origin = g_env->serverOrigin();
    const auto t0 = Clock::now();
    const Reply r = c.RequestHere("GET", Api("app"), "", {});
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return r.curlCode == 0 && r.json().value("error").toInt(-1) == 0 ? ms : -1;
}

bool Measure(std::vector<double>& into)
{
    for (int i = 0; i < kRequestsPerRound; ++i) {
        const double ms = NewConnectionRequest();
        if (ms < 0)
            return false;
        into.push_back(ms);
    }
    return true;
}

void BM_RequestBehindHeldConnections(benchmark::State& state)
{
    if (!CanHoldBothEnds(kHeld)) {
        state.SkipWithError("the open-file limit cannot hold the connections on both ends");
        return;
    }
    std::vector<double> alone;
    std::vector<double> behind;
    unsigned heldAtMeasure = 0;
    for (auto _ : state) {
        double total = 0;
        for (int round = 0; round < kRounds; ++round) {
            if (!Measure(alone)) {
                state.SkipWithError("a request without held connections failed");
                return;
            }
            HeldConnections held(g_env->port(), kHeld);
            // Every held connection has reached the server before timing.
            const auto until = Clock::now() + std::chrono::seconds(20);
            while (g_env->httpd().OpenConnections() < unsigned(held.Count()) && Clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            heldAtMeasure = g_env->httpd().OpenConnections();
            const std::size_t before = behind.size();
            if (!Measure(behind)) {
                state.SkipWithError("a request behind the held connections failed");
                return;
            }
            for (std::size_t i = before; i < behind.size(); ++i)
                total += behind[i];
        }
        state.SetIterationTime(total / 1000.0);
    }
    const Figures a = Summary(alone);
    const Figures b = Summary(behind);
    state.counters["behind_median_ms"] = b.median;
    state.counters["alone_median_ms"] = a.median;
    std::printf("GET app on a new connection, %d requests each side in %d alternating rounds:\n"
                "  behind %d held connections (%u open at the server): min %.2f ms, median %.2f ms, "
                "max %.2f ms (target: answered within 1000 ms): %s\n"
                "  with none held:                           min %.2f ms, median %.2f ms, max %.2f ms\n"
                "  ratio of the medians %.2f\n",
                kRounds * kRequestsPerRound, kRounds, kHeld, heldAtMeasure, b.min, b.median, b.max,
                b.max < 1000 ? "met" : "NOT met", a.min, a.median, a.max, b.median / a.median);
}

}  // namespace

BENCHMARK(BM_RequestBehindHeldConnections)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    TempFolder home;
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    curl_global_init(CURL_GLOBAL_DEFAULT);
    {
        QCoreApplication app(argc, argv);
        QCoreApplication::setOrganizationName(QStringLiteral("VelbrookBench"));
        QCoreApplication::setApplicationName(QStringLiteral("httpd-flood"));
        benchmark::Initialize(&argc, argv);
        ApiEnv env;
        g_env = &env;
        if (!env.ok()) {
            std::fprintf(stderr, "the local API did not start\n");
            return 1;
        }
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        g_env = nullptr;
    }
    curl_global_cleanup();
    return 0;
}
