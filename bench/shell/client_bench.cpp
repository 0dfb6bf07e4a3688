// The client program as a user starts it, on a private Xvfb display, with
// a profile of its own whose saved default server is the development
// server (its login page over plain HTTP on loopback):
//  - time from starting velbrook-client to its login window's first frame
//    ("CLoginUI shown") and to the default server's page loaded after the
//    automatic connection ("Slot_LoadUrlFinish 1"), targets below 1 s and
//    2 s on the median of 5 starts (VELBROOK_BENCH_ROUNDS);
//  - the client's resident memory (VmRSS) idle after the page loaded, and
//    with 1,000 upload tasks in its lists (a session activated against the
//    development server, the tasks made through the local API as the page
//    makes them, not started). The browser engine's helper processes are
//    shown beside it (the anonymous and shared memory of all together).
#include "api_test_support.h"
#include "client_process.h"
#include "interleaved_compare.h"
#include "process_memory.h"
#include "screenshot.h"
#include "timed_process.h"
#include "xvfb_display.h"

#include "devserver/dev_server.h"

#include <QDir>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

const QString kClientProgram = QStringLiteral(VELBROOK_CLIENT_PROGRAM);
constexpr double kWaitSec = 60;      // for one step of a start on a loaded machine
constexpr double kQuitSec = 20;
constexpr int kTasks = 1000;
constexpr int kMemorySamples = 5;    // one a second
constexpr int kSettleSec = 5;        // after the page loaded / the last task
// The local API port the development page calls unless told otherwise.
constexpr int kPagePort = 9887;

struct Setup {
    QTemporaryDir root;              // the server store and the files to send
    std::unique_ptr<velbrook::devserver::DevServer> server;
    std::unique_ptr<ClientHome> startProfile, memoryProfile;
    QString store() const { return root.path() + QStringLiteral("/store"); }
    QString files() const { return root.path() + QStringLiteral("/files"); }
};
Setup* g_setup = nullptr;

void Sleep(double sec)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(sec));
}

// A user of the client program of its own (the tests' ClientHome), whose
// local API is on the port the development page calls when that is free.
std::unique_ptr<ClientHome> MakeProfile()
{
    auto profile = std::make_unique<ClientHome>();
    profile->apiPort = FreePort(kPagePort);
    return profile;
}

// The client's environment in profile: the tests' own for it, with the
// benchmark's server store.
std::vector<std::string> ClientEnvironment(const ClientHome& profile)
{
    QProcessEnvironment env = profile.Environment();
    env.insert(QStringLiteral("HALVOKIT_STORE"), g_setup->store());
    std::vector<std::string> entries;
    for (const QString& entry : env.toStringList())
        entries.push_back(entry.toStdString());
    return entries;
}

// Starts a client in profile and waits for its login window and the
// default server's page; true when both came and the page loaded.
bool StartClient(TimedProcess& client, const ClientHome& profile, double& login, double& page,
                 std::string& why)
{
    if (!client.Start(kClientProgram.toStdString(), ClientEnvironment(profile))) {
        why = "velbrook-client did not start";
        return false;
    }
    login = client.WaitForLine("CLoginUI shown", kWaitSec);
    page = client.WaitForLine("Slot_LoadUrlFinish ", kWaitSec);
    if (login < 0 || page < 0 || client.CountLines("Slot_LoadUrlFinish 1") != 1) {
        why = "no login window or no page loaded:\n" + client.Transcript();
        return false;
    }
    return true;
}

// Quits a client; true when it ended by itself after one exit line.
bool QuitClient(TimedProcess& client, std::string& why)
{
    const bool ended = client.Quit(kQuitSec);
    if (!ended || client.CountLines("handle_exit_application") != 1) {
        why = "velbrook-client did not quit cleanly:\n" + client.Transcript();
        return false;
    }
    return true;
}

void BM_StartToLoginWindowAndPage(benchmark::State& state)
{
    std::vector<double> logins, pages;
    std::string why;
    for (auto _ : state) {
        // The first start in a profile makes what later starts find (the
        // local API's certificate, the browser engine's folders): shown, not
        // counted.
        for (int run = -1; run < vbench::Rounds(5); ++run) {
            TimedProcess client;
            double login = -1, page = -1;
            if (!StartClient(client, *g_setup->startProfile, login, page, why) || !QuitClient(client, why)) {
                state.SkipWithError(why.c_str());
                return;
            }
            if (run < 0) {
                std::fprintf(stderr, "first start in a fresh profile (not counted): login window %.3f s, "
                                     "page loaded %.3f s\n", login, page);
                continue;
            }
            logins.push_back(login);
            pages.push_back(page);
        }
    }
    const vbench::Spread login = vbench::SpreadOf(logins);
    const vbench::Spread page = vbench::SpreadOf(pages);
    vbench::ReportFigure(state, "start to login window shown", login, "s", 1.0, true);
    vbench::ReportFigure(state, "start to page loaded (default server, automatic connection)", page, "s", 2.0,
                         true);
    state.counters.erase("median");
    state.counters.erase("target");
    state.counters["login_median_s"] = login.median;
    state.counters["page_median_s"] = page.median;
}

// kMemorySamples readings of the client's memory, a second apart, in MiB.
struct MemoryReading {
    vbench::Spread resident;   // VmRSS
    vbench::Spread anonymous;  // RssAnon: heap, stacks (the rest is mapped files: libraries, fonts)
};
MemoryReading ReadMemory(pid_t pid)
{
    std::vector<double> resident, anonymous;
    for (int i = 0; i < kMemorySamples; ++i) {
        if (i > 0)
            Sleep(1);
        resident.push_back(StatusKiB(pid, "VmRSS") / 1024.0);
        anonymous.push_back(StatusKiB(pid, "RssAnon") / 1024.0);
    }
    return {vbench::SpreadOf(resident), vbench::SpreadOf(anonymous)};
}

void PrintMemory(const char* what, const MemoryReading& m, pid_t pid)
{
    const ProcessTreeMemory tree = TreeMemory(pid);
    std::fprintf(stderr,
                 "client resident memory (VmRSS) %s: min/median/max %.1f/%.1f/%.1f MiB (no target)\n"
                 "  of it anonymous (RssAnon) %.1f/%.1f/%.1f MiB, the rest mapped files; with its %d browser "
                 "engine processes, anonymous and shared memory (Pss) together %.1f MiB\n",
                 what, m.resident.min, m.resident.median, m.resident.max, m.anonymous.min, m.anonymous.median,
                 m.anonymous.max, tree.processes - 1, tree.ownKiB / 1024.0);
}

// kTasks one-file packages of user u1 on the development server, their
// files on the local disk.
bool AddPackages()
{
    if (!QDir().mkpath(g_setup->files()))
        return false;
    const std::string content(4096, 'm');
    for (int i = 0; i < kTasks; ++i) {
        const std::string n = std::to_string(i);
        if (!AddOneFileUploadPackage(*g_setup->server, "pkm" + n, "Memory " + n, "flm" + n,
                                     g_setup->files().toStdString() + "/f" + n + ".bin", content))
            return false;
    }
    return true;
}

// Activates u1's session through the local API, as the server's page does,
// and makes one upload task per package; true when the client lists them
// all among its unfinished uploads.
bool MakeTasks(const ClientHome& profile, std::string& why)
{
    ApiClient page(profile.apiPort, profile.CertificateFile());
    page.origin = g_setup->server->baseUrl();
    const QJsonObject active{{"protocol", "http"},
                             {"domain", "127.0.0.1"},
                             {"port", g_setup->server->port()},
                             {"token", "tok-1"},
                             {"isForce", 0}};
    const Reply a = page.RequestHere("POST", Api("active"), Json(active), {});
    if (a.json().value("error").toInt(-1) != 0) {
        why = "activation failed: " + a.body;
        return false;
    }
    page.key = a.json().value("activeKey").toString().toStdString();
    std::vector<double> ms;
    for (int i = 0; i < kTasks; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const Reply r = page.RequestHere(
            "POST", Api("task"), R"({"taskType":"upload","pkgId":"pkm)" + std::to_string(i) + R"("})", {});
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (r.json().value("error").toInt(-1) != 0) {
            why = "task " + std::to_string(i) + " not made: " + r.body;
            return false;
        }
    }
    double made = 0;
    for (double m : ms)
        made += m / 1000;
    const vbench::Spread each = vbench::SpreadOf(ms);
    const Reply list =
        page.RequestHere("GET", Api("task-list?taskType=upload&taskFinish=0&pageNum=1&pageSize=1"), "", {});
    const QJsonObject answer = list.json();
    const int total = answer.value("totalNum").toInt(-1);
    if (total != kTasks) {
        why = "the client lists " + std::to_string(total) + " unfinished uploads: " + list.body;
        return false;
    }
    const QJsonObject first = answer.value("tasks").toArray().at(0).toObject();
    std::fprintf(stderr, "%d upload tasks made through the local API in %.2f s (not started; each "
                         "min/median/max %.1f/%.1f/%.1f ms); the client lists %d unfinished uploads (first "
                         "task's state %d)\n",
                 kTasks, made, each.min, each.median, each.max, total, first.value("taskState").toInt(-1));
    return true;
}

void BM_ResidentMemory(benchmark::State& state)
{
    std::string why;
    for (auto _ : state) {
        if (!AddPackages()) {
            state.SkipWithError("the development server's packages could not be stored");
            return;
        }
        TimedProcess client;
        double login = -1, page = -1;
        if (!StartClient(client, *g_setup->memoryProfile, login, page, why)) {
            state.SkipWithError(why.c_str());
            return;
        }
        Sleep(kSettleSec);
        SaveScreenImage(QStringLiteral("bench-client-page-loaded"));
        const MemoryReading idle = ReadMemory(client.pid());
        PrintMemory("idle after the page loaded", idle, client.pid());
        if (!MakeTasks(*g_setup->memoryProfile, why)) {
            client.Quit(kQuitSec);
            state.SkipWithError(why.c_str());
            return;
        }
        Sleep(kSettleSec);
        const MemoryReading loaded = ReadMemory(client.pid());
        PrintMemory("with 1,000 upload tasks in its lists", loaded, client.pid());
        std::fprintf(stderr, "  the 1,000 tasks add %.1f MiB resident, %.1f MiB anonymous (medians)\n",
                     loaded.resident.median - idle.resident.median,
                     loaded.anonymous.median - idle.anonymous.median);
        state.counters["idle_MiB"] = idle.resident.median;
        state.counters["tasks_MiB"] = loaded.resident.median;
        if (!QuitClient(client, why)) {
            state.SkipWithError(why.c_str());
            return;
        }
    }
}

}  // namespace

BENCHMARK(BM_StartToLoginWindowAndPage)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResidentMemory)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    XvfbDisplay display;
    if (!display.Start()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    // This process only takes screenshots: no OpenGL of its own.
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QT_XCB_GL_INTEGRATION", "none");
    QGuiApplication app(argc, argv);

    Setup setup;
    setup.startProfile = MakeProfile();
    setup.memoryProfile = MakeProfile();
    auto usable = [](const ClientHome& profile) { return profile.home.isValid() && profile.apiPort > 8887; };
    if (!setup.root.isValid() || !usable(*setup.startProfile) || !usable(*setup.memoryProfile)) {
        std::fprintf(stderr, "no profile folders\n");
        return 1;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    velbrook::devserver::Options o;
    o.storeRoot = setup.store().toStdString();
    setup.server = std::make_unique<velbrook::devserver::DevServer>(o);
    std::string error;
    if (!QDir().mkpath(setup.store()) || !setup.server->start(&error) ||
        !setup.server->addUser("u1", "alice", "tok-1")) {
        std::fprintf(stderr, "the development server did not start: %s\n", error.c_str());
        return 1;
    }
    const ServerList servers{{QStringLiteral("Development server"), QString::fromStdString(setup.server->baseUrl()),
                              true}};
    auto write = [&servers](const ClientHome& profile) {
        return profile.SaveServers(servers) && profile.SaveSettings(AppSettings{});
    };
    if (!write(*setup.startProfile) || !write(*setup.memoryProfile)) {
        std::fprintf(stderr, "the profiles could not be written\n");
        return 1;
    }
    const int apiPort = setup.memoryProfile->apiPort;
    std::fprintf(stderr, "development server %s; the client's local API on port %d%s\n",
                 setup.server->baseUrl().c_str(), apiPort,
                 apiPort == kPagePort ? "" : " (9887 is taken: the page shows no answer from the client)");
    g_setup = &setup;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_setup = nullptr;
    setup.server->stop();
    curl_global_cleanup();
    return 0;
}
