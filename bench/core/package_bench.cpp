// Package building and the upload of many small files.
//
//   BM_BuildPackage: walk and merge 10,000 small files (no digest) into the
//     entries of one package; target >= 20,000 entries/s.
//   BM_UploadSmallFiles: the whole upload of those 10,000 files through the
//     transfer library stand-in (package, task, scheduler, engine I/O,
//     store) with an activated HalvoCore; target >= 5,000 files/s.
#include "core/base/build_identity.h"
#include "core/halvo_core.h"
#include "core/package_builder.h"
#include "devserver/dev_server.h"
#include "dispatch/DispatchRecords.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// Both the size of the source tree and the number of files credited to each finished upload, so
// the reported rate stays right when it changes.
constexpr int kFiles = 10000;

// Temporary folders made by the run, removed at its end.
QStringList& TempDirs()
{
    static QStringList dirs;
    return dirs;
}

// Registers the new folder for removal at the end of main. On failure it returns an empty string
// and registers nothing.
QString MakeTempDir()
{
    const char* tmp = std::getenv("TMPDIR");
    QByteArray tmpl = QByteArray(tmp != nullptr && *tmp ? tmp : "/tmp") + "/vbpkgbench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
        return QString();
    TempDirs() << QString::fromLocal8Bit(tmpl);
    return TempDirs().last();
}

// 10,000 files of 200..1200 bytes in 100 folders.
QString SourceTree()
{
    // The tree is made by the first caller and reused by later ones. Both benchmarks call this
    // before their timed loop, so making the files is not measured.
    static QString root;
    if (!root.isEmpty())
        return root;
    root = MakeTempDir() + "/src";
    for (int i = 0; i < kFiles; ++i) {
        const QString dir = root + QString("/d%1").arg(i % 100);
        // The first 100 indexes meet each of the folders d0 to d99 once, so later files find
        // theirs in place: file 7 creates d7 and file 107 reuses it.
        if (i < 100)
            QDir().mkpath(dir);
        QFile f(dir + QString("/file-%1.txt").arg(i));
        // Sizes and contents depend only on the index. File 27 gets 200 + 999 = 1199 bytes, the
        // largest size, filled with the letter b.
        if (f.open(QIODevice::WriteOnly))
            f.write(QByteArray(200 + (i * 37) % 1000, char('a' + i % 26)));
    }
    return root;
}

void BM_BuildPackage(benchmark::State& state)
{
    const QString src = SourceTree();
    PackageSettings s;
    s.encryptionType = 5;
    s.mtuSize = 1024;
    s.treatSmallFileType = 4;
    s.smallFileUnit = 0xa00000;
    s.mergeFileUnit = 0x40000000;
    s.tempDir = MakeTempDir();
    long long entries = 0;
    for (auto _ : state) {
        // A new builder for each iteration keeps entries of the previous one out of the count.
        // Finish has to succeed before the content is worth counting.
        PackageBuilder b(s, true);
        b.AddFolder(src, "/src/", 1, true);
        if (b.Finish() != 0)
            state.SkipWithError("build failed");
        entries += b.content().fileNumTotal;
        benchmark::DoNotOptimize(b.content().entries.data());
    }
    state.SetItemsProcessed(entries);
    // The library divides a rate counter by the elapsed time, which is wall-clock time because of
    // UseRealTime.
    state.counters["entries/s"] = benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuildPackage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// Stands in for a running event loop: it serves Qt events for up to 10 ms, sleeps half a
// millisecond and asks again. It returns nothing, so after a timeout the caller must look at its
// own condition.
void Pump(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::usleep(500);
    }
}

void BM_UploadSmallFiles(benchmark::State& state)
{
    const QString src = SourceTree();
    const QString storeRoot = MakeTempDir();
    // The environment and the server options name the same store folder, and both are set before
    // the server and the core are made.
    qputenv("HALVOKIT_STORE", storeRoot.toUtf8());
    velbrook::devserver::Options o;
    o.storeRoot = storeRoot.toStdString();
    velbrook::devserver::DevServer server(o);
    if (!server.start() || !server.addUser("bu", "bench", "tok-bench")) {
        state.SkipWithError("server");
        return;
    }
    auto core = std::make_unique<HalvoCore>(QString::fromLatin1(BuildAppKey()), 1);
    QString version, key;
    int running = 0;
    // The port is known only once the server has started, and the token must be the one given to
    // addUser above.
    if (core->ActiveApp(0, "127.0.0.1", server.port(), "tok-bench", 0, 0, version, key, running) != 0) {
        state.SkipWithError("activation");
        return;
    }
    core->SetDigestMethod(0);
    core->SetTreatSmallFileType(4);
    long long files = 0;
    for (auto _ : state) {
        QString pkg;
        RealTimeTask task;
        // The task needs the package id that the first call fills in; the short circuit skips the
        // task when packaging failed.
        if (core->CreatePackageV3("p", "bench", "", {}, {}, {src}, 1, pkg) != 0 ||
            core->CreateUploadTask(pkg, 1, task) != 0) {
            state.SkipWithError("package or task");
            break;
        }
        bool finished = false;
        Pump([&] {
            QList<RealTimeTask> done;
            int total = 0;
            core->GetFinishedTaskList(1, 50, total, done);
            // Compares task ids because the finished list can also hold the tasks of earlier
            // iterations.
            for (const RealTimeTask& t : done)
                finished = finished || t.taskId == task.taskId;
            return finished;
        }, 120000);
        if (!finished) {
            state.SkipWithError("upload did not finish");
            break;
        }
        files += kFiles;
    }
    state.SetItemsProcessed(files);
    state.counters["files/s"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
    // The session is closed and the core destroyed while the server still runs, so neither step
    // has to deal with a server that is gone.
    core->CloseActiveApp(0);
    core.reset();
    server.stop();
}
BENCHMARK(BM_UploadSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv)
{
    // The data and configuration folders are redirected before the application object exists, so
    // files kept there by the run land in a temporary folder that is removed below.
    const QString home = MakeTempDir();
    qputenv("XDG_DATA_HOME", home.toUtf8());
    qputenv("XDG_CONFIG_HOME", home.toUtf8());
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("package_bench"));
    // The builder's merge lines would drown the report.
    std::fflush(stdout);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Comes after the benchmarks have returned, because the source tree is shared between them and
    // must last until the final one is done.
    for (const QString& dir : TempDirs())
        QDir(dir).removeRecursively();
    std::printf("targets: BM_BuildPackage >= 20000 entries/s, BM_UploadSmallFiles >= 5000 files/s\n");
    return 0;
}
