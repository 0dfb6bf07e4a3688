// Change detection figures:
//   a file landing in a started gate to its first-package request, with
//   the sync cycle of 2000 ms and the rescan of 10000 ms: 20 files landing
//   at spread-out moments of the cycle; target: worst <= one cycle + 50 ms
//   a folder pass over 10,000 new files (100 folders of 100): target
//   < 500 ms; beside it the next pass over the same folder, where all
//   10,000 wait and nothing is new
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "interleaved_compare.h"
#include "DataManager.h"
#include "FileAutoSync.h"
#include "FileAutoWatch.h"
#include "GateFiles.h"
#include "TGBaseFile.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kLandings = 20;
// Landing i comes about i * 1100 ms after the first, so its place in the 2000 ms cycle moves
// through 0, 1100, 200, 1300, 400 and so on. As 20 * 1100 ms is exactly 11 cycles, the 20 landings
// meet 20 different phases about 100 ms apart; a gap of 1000 ms would meet only two.
const int kLandingGapMs = 1100;  // not a multiple of the cycle: the phases spread
// Must stay a multiple of 100: PassGate puts kPassFiles / 100 files in each of its 100 folders,
// and FolderPass compares the waiting files with the full number.
const int kPassFiles = 10000;

// Wall times in ms under the label that main prints. main also looks up two of the labels by their
// exact text, so both spellings have to change together.
std::map<std::string, std::vector<double>> g_ms;

TGBase MakeGate(const QString& path)
{
    TGBase b;
    b.tgPath = path;
    b.tgName = QStringLiteral("bench");
    b.ownerID = QStringLiteral("u1");
    CreateTGBaseFile(path, b);
    return b;
}

// Runs this thread's event loop (the rescan timer lives here) for ms.
void Spin(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        // processEvents returns once nothing is pending, so the 1 ms sleep below keeps this wait
        // from using up a core while other threads work.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

// Each landing is stamped in landed, and the signal handler takes the difference once the file
// shows up in the gate's waiting list. sync and watch are declared after everything the handler
// captures, so they are destroyed first.
void FirstPackageLatency(benchmark::State& state)
{
    QTemporaryDir dir;
    const TGBase base = MakeGate(dir.path() + QStringLiteral("/gate"));
    for (auto _ : state) {
        DataManager dm(nullptr);
        dm.AppendDispatchGate(base, base.uploadedOption, 1);

        std::mutex mutex;
        std::map<QString, Clock::time_point> landed;  // guarded by mutex
        std::vector<double> latencies;                // guarded by mutex
        QObject context;
        // The direct connection runs the handler in the emitting thread at the moment of the
        // signal; a queued one would add the wait for this thread's event loop to the figure. It
        // is also the reason for the mutex.
        QObject::connect(&dm, &DataManager::req_autoSendFirstPackage, &context,
                         [&] {
                             // Read before the list is fetched and the lock is taken, so neither
                             // adds to the latency.
                             const Clock::time_point now = Clock::now();
                             const QList<DispatchLiveFile> waiting = dm.GetDispatchLiveFiles(base.tgPath);
                             std::lock_guard<std::mutex> lock(mutex);
                             for (const DispatchLiveFile& f : waiting) {
                                 const auto it = landed.find(f.path);
                                 if (it == landed.end())
                                     continue;
                                 latencies.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
                                 // Dropping the entry counts a file at its first announcement
                                 // only: if it still waits at the next signal, the lookup above
                                 // passes over it.
                                 landed.erase(it);
                             }
                         },
                         Qt::DirectConnection);

        FileAutoSync sync(&dm);
        FileAutoWatch watch(&dm);
        dm.AddWatchFile(base.tgPath);
        dm.AddChangedDir(base.tgPath);
        Spin(300);
        for (int i = 0; i < kLandings; ++i) {
            const QString path = base.tgPath + QStringLiteral("/landing-%1.bin").arg(i, 2, 10, QLatin1Char('0'));
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Stamped before the file exists, so even a pass that sees it at once finds its
                // entry. The latency therefore includes writing the 4096 bytes. The inner scope
                // frees the lock before Spin, so the handler can take it.
                landed[path] = Clock::now();
            }
            QFile f(path);
            if (f.open(QIODevice::WriteOnly))
                f.write(QByteArray(4096, 'x'));
            f.close();
            Spin(kLandingGapMs);
        }
        // With a cycle of 2000 ms the last file gets 1100 + 2500 = 3600 ms to be announced, more
        // than one full cycle.
        Spin(FileAutoSync::kDefaultCycleMs + 500);
        std::lock_guard<std::mutex> lock(mutex);
        if (!landed.empty())
            state.SkipWithError("a landed file was never announced");
        g_ms["landing to first-package request"] = latencies;
        // The reported time is the worst latency.
        state.SetIterationTime(latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end()) / 1000.0);
    }
}

// 100 folders of 100 files, made once.
QString PassGate()
{
    // Static, so the folder lives until the program ends and all rounds share it. The gate string
    // doubles as the mark that the files are already made.
    static QTemporaryDir dir;
    static QString gate;
    if (!gate.isEmpty())
        return gate;
    gate = dir.path() + QStringLiteral("/gate");
    MakeGate(gate);
    for (int d = 0; d < 100; ++d) {
        const QString folder = QStringLiteral("%1/folder-%2").arg(gate).arg(d, 3, 10, QLatin1Char('0'));
        QDir().mkpath(folder);
        for (int i = 0; i < kPassFiles / 100; ++i) {
            QFile f(QStringLiteral("%1/document-%2.pdf").arg(folder).arg(i, 3, 10, QLatin1Char('0')));
            // Sizes run from 1 to 64 bytes, so no file is empty: folder 3, file 50 gives 1 + (21 +
            // 50) % 64 = 8.
            if (f.open(QIODevice::WriteOnly))
                f.write(QByteArray(1 + (d * 7 + i) % 64, 'x'));
        }
    }
    return gate;
}

void FolderPass(benchmark::State& state, bool second)
{
    const QString gate = PassGate();
    TGBase base;
    ReadTGBaseFile(gate, QStringLiteral("u1"), base);
    for (auto _ : state) {
        // The files are shared by all rounds, so the gate's log folder is cleared before each new
        // DataManager is made.
        QDir(GateLogDir(gate)).removeRecursively();
        DataManager dm(nullptr);
        dm.AppendDispatchGate(base, base.uploadedOption, 1);
        FileAutoSync sync(&dm);
        // The background thread is ended and waited for before the folder is marked as changed, so
        // the passes run only through the direct calls below, on this thread.
        sync.StopThread();
        sync.Wait();
        dm.AddChangedDir(gate);
        // For the next-pass figure an untimed pass comes first and leaves all files waiting; the
        // count in before proves that it did.
        if (second)
            sync.SyncDirChanged();
        const int before = dm.GetDispatchLiveFiles(gate).size();
        const auto start = Clock::now();
        sync.SyncDirChanged();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        state.SetIterationTime(ms / 1000.0);
        g_ms[second ? "next pass, 10,000 waiting" : "folder pass, 10,000 new"].push_back(ms);
        const int waiting = dm.GetDispatchLiveFiles(gate).size();
        if (waiting != kPassFiles || (second && before != kPassFiles))
            state.SkipWithError("the pass did not end with every file waiting");
    }
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir data;
    // Set before the application object and any DataManager exist, so data paths that Qt derives
    // from this variable lie in the temporary folder.
    if (data.isValid())
        setenv("XDG_DATA_HOME", data.path().toUtf8().constData(), 1);
    qputenv("QT_LOGGING_RULES", "*.debug=false");
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Interleaved: a first pass, then a next pass, round by round.
    for (int r = 0; r < 7; ++r) {
        // Each registration runs a single iteration and adds one sample, so registering the pair
        // seven times is what makes the two sides alternate.
        benchmark::RegisterBenchmark("FolderPass/new:10000", [](benchmark::State& st) { FolderPass(st, false); })
            ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("FolderPass/waiting:10000", [](benchmark::State& st) { FolderPass(st, true); })
            ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("FirstPackageLatency/files:20", FirstPackageLatency)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nChange detection, wall-clock ms:\n");
    for (const auto& entry : g_ms) {
        const vbench::Spread f = vbench::SpreadOf(entry.second);
        std::printf("  %-34s n %2zu  min %8.1f  median %8.1f  max %8.1f\n", entry.first.c_str(), entry.second.size(),
                    f.min, f.median, f.max);
    }
    // A benchmark filter can leave a label without samples; count checks this without adding an
    // empty entry, as operator[] would.
    if (g_ms.count("folder pass, 10,000 new") != 0) {
        const vbench::Spread pass = vbench::SpreadOf(g_ms["folder pass, 10,000 new"]);
        std::printf("  folder pass target < 500 ms: median %.1f, worst %.1f: %s\n", pass.median, pass.max,
                    pass.max < 500 ? "met" : "NOT met");
    }
    if (g_ms.count("landing to first-package request") != 0) {
        const std::vector<double>& v = g_ms["landing to first-package request"];
        const vbench::Spread landing = vbench::SpreadOf(v);
        const double target = FileAutoSync::kDefaultCycleMs + 50;
        // The limit is 2050 ms for a cycle of 2000 ms. The sample count is checked too, so a run
        // that lost a landing cannot print as met.
        std::printf("  first-package target <= %.0f ms: median %.1f, worst %.1f: %s\n", target, landing.median,
                    landing.max, int(v.size()) == kLandings && landing.max <= target ? "met" : "NOT met");
    }
    return 0;
}
