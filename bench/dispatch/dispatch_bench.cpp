// Speed of the task store and the snapshot cache, by the wall clock, each
// printed beside its target (fixed iteration counts, so each prints once):
//   storing one task of 10,000 files                 target >= 150,000 rows/s
//   one page of 50 of 100,000 finished, after a write target < 3 ms
//   one cache refresh, 1,000 tasks x 10               target < 10 ms
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "interleaved_compare.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <memory>

#include "HalvoCache.h"
#include "HalvoDao.h"
#include "HalvoUploadDispatch.h"
#include "halvokit/halvokit_control.h"

namespace {

// Builds a task in memory with the given number of files; the caller owns it. File ids are the
// task id plus an index, as in big0-0 and big0-1, so distinct task ids keep the file ids apart
// too.
DispatchTask* MakeTask(const QString& id, int files, int64_t finish)
{
    auto* t = new DispatchTask();
    t->task_id = id;
    t->task_name = QStringLiteral("bench task");
    t->pkgID = QStringLiteral("pkg-") + id;
    t->task_finishTime = finish;
    t->fileNum = files;
    for (int i = 0; i < files; ++i) {
        auto* f = new DispatchFile();
        f->fileID = id + QStringLiteral("-") + QString::number(i);
        f->fileName = QStringLiteral("file.bin");
        f->fileSize = 1000;
        f->filePath = QStringLiteral("/a/b");
        f->filePath_Abs = QStringLiteral("/home/user/a/b/file.bin");
        f->pkgID = t->pkgID;
        f->task_id = id;
        f->fileState = 3;
        // The task's size grows with its files: 10 files add 10,000 bytes.
        t->task_size += 1000;
        t->files.append(f);
    }
    return t;
}

// Answers the dispatcher's questions with zero, false or an empty name and ignores its
// notifications, so no real core is needed for the cache benchmark.
class NoCore : public DispatchCoreLink {
public:
    int GetFileAbnormalNum(const QString&) override { return 0; }
    void NewAbnormalFile(const QString&) override {}
    void RemoveAbnormalFile(const QString&) override {}
    bool GetSubDirAccount() override { return false; }
    bool GetSubDirWorkspace() override { return false; }
    bool GetSubDirSender() override { return false; }
    QString GetCurrentUserName() override { return QString(); }
    void AddSpeedSample(const QString&, int) override {}
};

// Seconds since t0. The steady clock is not moved by changes to the system time, so a sample
// cannot come out negative.
double Since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void StoreTaskOf10000Files(benchmark::State& state)
{
    QTemporaryDir dir;
    HalvoDao dao(dir.filePath(QStringLiteral("task.db")), QString());
    int n = 0;
    std::vector<double> rowsPerSecond;
    for (auto _ : state) {
        state.PauseTiming();
        // The counter gives each iteration a new task id, so an insert does not meet the rows of
        // an earlier one. The store therefore grows during the run, to 15 tasks at the end.
        DispatchTask* t = MakeTask(QStringLiteral("big%1").arg(n++), 10000, 0);
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        if (!dao.InsertDispatchTask(t))
            state.SkipWithError("store write failed");
        // 10,000 file rows and one task row. At the target of 150,000 rows/s one insert takes
        // about 67 ms.
        rowsPerSecond.push_back(10001 / Since(t0));
        state.PauseTiming();
        destroy_task(t);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 10001);
    // The last argument follows the kind of target: false here, where more is better, and true in
    // the other benchmarks, where the figure must stay below the target.
    vbench::ReportFigure(state, "store one task of 10,000 files", vbench::SpreadOf(rowsPerSecond), "rows/s",
                         150000, false);
}
BENCHMARK(StoreTaskOf10000Files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

// A store of 100,000 finished tasks (one file each), made once.
HalvoDao* FinishedStore()
{
    // Static, so the folder and its database last beyond the first call and serve the four
    // argument sets of the page benchmark.
    static QTemporaryDir dir;
    static HalvoDao* dao = nullptr;
    if (dao)
        return dao;
    dao = new HalvoDao(dir.filePath(QStringLiteral("task.db")), QString());
    // Working in batches keeps 10,000 task objects in memory at a time instead of 100,000.
    for (int batch = 0; batch < 10; ++batch) {
        QList<DispatchTask*> tasks;
        for (int i = 0; i < 10000; ++i) {
            // Runs from 0 to 99,999 without gaps; batch 3 with i = 5 gives 30005. It makes both
            // the id and the finish time unique, so no two tasks tie on finish time.
            const int k = batch * 10000 + i;
            tasks.append(MakeTask(QStringLiteral("done%1").arg(k), 1, 1600000000 + k));
        }
        dao->UpdateDispatchTask(&tasks);
        for (DispatchTask* t : tasks)
            destroy_task(t);
    }
    return dao;
}

// state.range(0): 1 to page through all 2000 pages, 0 for the first page
// only; state.range(1): 1 when a store write comes before every read, as in
// a running client (a task finishes, then is deleted, in turn; the write is
// not timed).
void PageOf50FinishedTasks(benchmark::State& state)
{
    HalvoDao* dao = FinishedStore();
    const bool allPages = state.range(0) != 0;
    const bool afterWrite = state.range(1) != 0;
    // Finishes later than the newest stored task, whose time is 1600099999. The same object is
    // inserted again and again, so it is freed only after the loop.
    DispatchTask* fresh = MakeTask(QStringLiteral("fresh"), 1, 1700000000);
    bool stored = false;
    int page = 1;
    std::vector<double> ms;
    for (auto _ : state) {
        if (afterWrite) {
            state.PauseTiming();
            // Insert and delete take turns, so the store swings between 100,000 and 100,001 tasks
            // and does not grow with the iterations.
            const bool written = stored ? dao->DeleteDispatchTask(fresh->task_id) : dao->InsertDispatchTask(fresh);
            if (!written)
                state.SkipWithError("store write failed");
            stored = !stored;
            state.ResumeTiming();
        }
        const auto t0 = std::chrono::steady_clock::now();
        int total = 0;
        QList<DispatchTask*> out;
        dao->SearchFinishedDispatchTask(page, 50, &total, &out);
        ms.push_back(Since(t0) * 1e3);
        // Goes from 1 to 2000 and back to 1, since 2000 % 2000 + 1 is 1. With 50 tasks a page and
        // 2000 iterations, each page is read once.
        if (allPages)
            page = page % 2000 + 1;
        state.PauseTiming();
        // Guards against a fast but wrong answer: the total must reflect the latest write, the
        // page must be full, and its first task must have its file loaded. Pages stop at 2000, so
        // even the extra task leaves them full.
        if (total != 100000 + (stored ? 1 : 0) || out.size() != 50 || out[0]->files.size() != 1)
            state.SkipWithError("wrong page");
        for (DispatchTask* t : out)
            destroy_task(t);
        state.ResumeTiming();
    }
    // The store is shared with the next argument set, whose check of the total would fail if the
    // extra task stayed behind.
    if (stored)
        dao->DeleteDispatchTask(fresh->task_id);
    destroy_task(fresh);
    vbench::ReportFigure(state,
                         std::string("page of 50 of 100,000 finished tasks") + (allPages ? ", every page" : ", first page") +
                             (afterWrite ? ", right after a write" : ", no write between"),
                         vbench::SpreadOf(ms), "ms", 3.0, true);
}
BENCHMARK(PageOf50FinishedTasks)
    ->ArgNames({"all_pages", "after_write"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2000);

void CacheRefresh1000Tasks(benchmark::State& state)
{
    QTemporaryDir dir;
    // Kept in a variable because the calls below take pointers into its buffer.
    const QByteArray root = dir.filePath(QStringLiteral("store")).toUtf8();
    // The user must exist in the store before the session is opened with the same token.
    hlvc_ctl_add_user(root.constData(), "127.0.0.1", 18444, "bench", "bench", "bench-token");
    HLVC_HANDLE h = HLVC_Open(0, "127.0.0.1", 18444);
    HLVC_SetOpt(h, HLVC_OPT_STORE_ROOT, root.constData(), root.size());
    if (HLVC_ActiveApp(h, "bench-token", 2, "bench", "1", "app", "key", "uuid", 0, 0) != 0)
        state.SkipWithError("no library session");
    // Declared outside the block below, so it outlives the dispatcher that holds its address.
    NoCore core;
    {
        // The block makes the cache and then the dispatcher end before the library handle they
        // work with is closed.
        HalvoUploadDispatch d(&core, h, nullptr, 4);
        for (int i = 0; i < 1000; ++i)
            d.AppendDispatchTask(MakeTask(QStringLiteral("q%1").arg(i), 10, 0));
        HalvoCache cache(nullptr, 3600 * 1000);
        cache.StartUpdate(&d, nullptr);
        std::vector<double> ms;
        for (auto _ : state) {
            const auto t0 = std::chrono::steady_clock::now();
            // Called directly, so a sample covers one refresh and no waiting for a timer.
            cache.onUpdateUploadTaskCache();
            ms.push_back(Since(t0) * 1e3);
        }
        vbench::ReportFigure(state, "cache refresh of 1,000 tasks x 10 files", vbench::SpreadOf(ms), "ms", 10.0,
                             true);
        QList<RealTimeTask> l;
        cache.GetUnfinishedUploadTaskList(l);
        // Checked once after the loop, so the check adds nothing to the samples. A refresh that
        // dropped tasks would otherwise look fast.
        if (l.size() != 1000)
            state.SkipWithError("cache incomplete");
        // Updating stops while the dispatcher that the cache reads from still exists.
        cache.StopUpdate();
    }
    HLVC_CloseActiveApp(h);
    HLVC_Close(h);
}
BENCHMARK(CacheRefresh1000Tasks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

} // namespace

int main(int argc, char** argv)
{
    // Declared before the application object and so removed after it. The variable is set first,
    // so that data paths looked up later point into this folder.
    QTemporaryDir data;
    if (data.isValid())
        setenv("XDG_DATA_HOME", data.path().toUtf8().constData(), 1);
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
