// New-file detection: one pass of FindAndAddNewDispatchFile over a gate
// folder of 10,000 files whose every file was packaged before, against a
// tg_file table of 100,000 rows (target < 100 ms). Beside it, in the same
// run and interleaved round by round, the same pass with the row-by-row
// comparison (every row against every entry) on a table of 10,000 rows,
// and the hash pass on that table: the same work on both sides.
#include "interleaved_compare.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ConnectionPool.h"
#include "DataManager.h"
#include "GateFiles.h"
#include "TGFileDao.h"

namespace {

// Also the modulus in FillTable and, divided by 100, the number of files per folder in MakeFolder,
// so it must stay a multiple of 100.
const int kFiles = 10000;
const int kRounds = 7;

// The listing is taken once in TheSetup and reused by every pass, which keeps the cost of walking
// the folder out of the detection figures.
struct Gate {
    QString path;
    QList<QFileInfo> entries;
};

// Both gates hold the same tree of files and differ only in the number of table rows, so comparing
// their hash passes shows what the table size costs.
struct Setup {
    QTemporaryDir dir;
    std::unique_ptr<DataManager> dm;
    Gate big;    // 100,000 rows
    Gate small;  // 10,000 rows
};

// 100 folders of 100 files, each file written once.
void MakeFolder(const QString& gate)
{
    QDir().mkpath(GateConfigDir(gate));
    for (int d = 0; d < 100; ++d) {
        const QString folder = QStringLiteral("%1/folder-%2").arg(gate).arg(d, 3, 10, QLatin1Char('0'));
        QDir().mkpath(folder);
        for (int f = 0; f < kFiles / 100; ++f) {
            // The size is 1 to 64 bytes and depends only on the two numbers, so both gates get
            // equal files: folder 10, document 5 has 1 + 75 % 64 = 12 bytes.
            QFile file(QStringLiteral("%1/document-%2.pdf").arg(folder).arg(f, 3, 10, QLatin1Char('0')));
            if (file.open(QIODevice::WriteOnly))
                file.write(QByteArray(1 + (d * 7 + f) % 64, 'x'));
        }
    }
}

// Rows for every file of the listing, then rows of files long gone.
void FillTable(DataManager& dm, const Gate& gate, int rows)
{
    QList<TGFile*> list;
    for (const QFileInfo& e : gate.entries) {
        // Folders get no row. As list grows only for files, its size gives the ids row-0, row-1
        // and so on without gaps.
        if (e.isDir())
            continue;
        auto* f = new TGFile();
        f->tgfid = QStringLiteral("row-%1").arg(list.size());
        // Path, type, size and gate path are the four values RowByRowPass compares. They come from
        // the listing itself, so each file finds its row and the pass should report nothing new.
        f->tgfpath_Abs = e.absoluteFilePath();
        f->tgftype = TG_ENTRY_FILE;
        f->tgfsize = quint64(e.size());
        f->lastModifiedTime = e.lastModified().toMSecsSinceEpoch();
        f->tgfstate = TG_FILE_SUCCESS;
        f->tgPath = gate.path;
        f->fileID = QStringLiteral("server-file-%1").arg(list.size());
        f->taskID = QStringLiteral("1700000000task");
        f->pkgID = QStringLiteral("package-0001");
        f->projectID = QStringLiteral("project-1");
        list.append(f);
    }
    while (list.size() < rows) {
        // Row 25,432 copies row 5,432 and gets the path archive-25/old-document-25432.pdf. Only
        // the id and path change, so type, size and gate still equal those of a real file and the
        // path alone tells them apart. For the small gate, rows equals kFiles and the loop adds
        // nothing.
        auto* f = new TGFile(*list.at(list.size() % kFiles));
        f->tgfid = QStringLiteral("row-%1").arg(list.size());
        f->tgfpath_Abs = QStringLiteral("%1/archive-%2/old-document-%3.pdf").arg(gate.path).arg(list.size() / 1000).arg(list.size());
        list.append(f);
    }
    dm.InsertLocalTGFile(gate.path, &list);
    // The rows were allocated here and stay owned by this function; the insert is handed only a
    // pointer to the list.
    qDeleteAll(list);
}

// Built on the first call and shared by all benchmarks. main makes that call before any of them
// runs, so creating 20,000 files and 110,000 rows falls outside every timing.
Setup& TheSetup()
{
    static Setup* s = nullptr;
    if (s != nullptr)
        return *s;
    s = new Setup();
    s->dm.reset(new DataManager(nullptr));
    for (Gate* g : {&s->big, &s->small}) {
        // The loop walks pointers to the two members, so comparing addresses is enough to choose
        // the folder name.
        g->path = s->dir.path() + (g == &s->big ? "/big-gate" : "/small-gate");
        MakeFolder(g->path);
        TGBase base;
        base.tgPath = g->path;
        s->dm->AppendDispatchGate(base, 1, 1);
        GetFilesInDir(g->path, 0, false, g->entries);
    }
    FillTable(*s->dm, s->big, 100000);
    FillTable(*s->dm, s->small, kFiles);
    return *s;
}

// The pass as it was: candidates made the same way, then every tg_file row
// walks the candidate list for its first match, and every match walks the
// list again for the candidate it drops.
int RowByRowPass(const Gate& gate, const QString& connection)
{
    QVector<DispatchLiveFile> candidates;
    for (const QFileInfo& e : gate.entries) {
        DispatchLiveFile f;
        f.path = e.absoluteFilePath();
        f.tgPath = gate.path;
        if (e.isDir()) {
            // A folder is a candidate only when it is empty, so the 100 filled folders drop out
            // and the files remain.
            if (!IsEmptyDirIngoreDSStore(f.path))
                continue;
            f.type = TG_ENTRY_FOLDER;
        } else {
            unsigned long long size = 0;
            // The size is asked for again by path, not taken from the listing entry; a file whose
            // size cannot be read is left out.
            if (GetFileSize(f.path, &size) != 0 || e.fileName() == QLatin1String(".DS_Store"))
                continue;
            f.size = size;
            f.lastModifiedTime = e.lastModified().toMSecsSinceEpoch();
        }
        candidates.append(f);
    }
    QList<TGFile*> rows;
    QSqlQuery q(QSqlDatabase::database(connection));
    // Has to be set before exec. Rows are then read once from front to back, and Qt need not cache
    // them for going back.
    q.setForwardOnly(true);
    q.exec(QStringLiteral("select * from tg_file"));
    while (q.next()) {
        // The query selects all columns and reads them by position, so these indexes depend on the
        // column order of tg_file.
        const QString path = q.value(1).toString();
        const int type = q.value(2).toInt();
        const quint64 size = quint64(q.value(3).toLongLong());
        const QString tgPath = q.value(6).toString();
        // Each row stops at its own match, so with 10,000 rows matching 10,000 different
        // candidates the walks add up to 1 + 2 + ... + 10,000, about 50 million steps, whatever
        // the order of the rows.
        for (const DispatchLiveFile& c : candidates) {
            if (c.path == path && c.type == type && c.size == size && c.tgPath == tgPath) {
                auto* f = new TGFile();
                f->tgfid = q.value(0).toString();
                f->tgfpath_Abs = path;
                f->tgftype = type;
                f->tgfsize = size;
                f->lastModifiedTime = q.value(4).toLongLong();
                f->tgfstate = q.value(5).toInt();
                f->tgPath = tgPath;
                f->fileID = q.value(7).toString();
                f->taskID = q.value(8).toString();
                f->pkgID = q.value(9).toString();
                f->projectID = q.value(10).toString();
                rows.append(f);
                break;
            }
        }
    }
    QVector<bool> kept(candidates.size(), true);
    for (const TGFile* r : qAsConst(rows)) {
        for (int i = 0; i < candidates.size(); ++i) {
            const DispatchLiveFile& c = candidates[i];
            // Testing kept first skips the string comparisons for candidates already dropped, and
            // lets a second equal row drop another equal candidate instead of the same one again.
            if (kept[i] && c.path == r->tgfpath_Abs && c.type == r->tgftype && c.size == r->tgfsize &&
                c.tgPath == r->tgPath) {
                kept[i] = false;
                break;
            }
        }
    }
    qDeleteAll(rows);
    // What is still kept had no row, which makes it the number of new files; RowByRow expects 0.
    return int(std::count(kept.begin(), kept.end(), true));
}

std::map<std::string, std::vector<double>> g_ms;  // per-run wall times

// The member pointer selects the big or the small gate of the shared setup. name becomes the key
// in g_ms, and main reads the keys back by the same text.
void HashPass(benchmark::State& state, Gate Setup::*gate, const char* name)
{
    Setup& s = TheSetup();
    const Gate& g = s.*gate;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        bool again = false;
        const QList<DispatchLiveFile> added = s.dm->FindAndAddNewDispatchFile(g.path, g.entries, &again);
        g_ms[name].push_back(t.nsecsElapsed() / 1e6);
        // A file reported as new would mean the pass did other work than the one to be measured,
        // so the run is marked as failed.
        if (!added.isEmpty())
            state.SkipWithError("the pass found files that were packaged before");
    }
}

void RowByRow(benchmark::State& state)
{
    Setup& s = TheSetup();
    const QString connection = QStringLiteral("row-by-row");
    // Qt keeps the connection under its name, so the first round opens it and later rounds reuse
    // it. Opening happens before the timed loop and is not part of the figure.
    if (!QSqlDatabase::contains(connection)) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(GateFileDbPath(s.small.path));
        db.open();
    }
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        const int added = RowByRowPass(s.small, connection);
        g_ms["row-by-row, 10,000 rows"].push_back(t.nsecsElapsed() / 1e6);
        if (added != 0)
            state.SkipWithError("the pass found files that were packaged before");
    }
}

// Times the folder walk that the detection passes leave out. Its registration sets no iteration
// count, so the library chooses one.
void Listing(benchmark::State& state)
{
    Setup& s = TheSetup();
    for (auto _ : state) {
        QList<QFileInfo> out;
        GetFilesInDir(s.big.path, 0, false, out);
        // Uses the result, so the compiler cannot treat the listing as unneeded.
        benchmark::DoNotOptimize(out.size());
    }
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir data;
    // Comes before TheSetup, so the data paths that Qt takes from this variable already point into
    // the temporary folder when the DataManager is made.
    if (data.isValid())
        setenv("XDG_DATA_HOME", data.path().toUtf8().constData(), 1);
    QCoreApplication app(argc, argv);
    qputenv("QT_LOGGING_RULES", "*.debug=false");
    benchmark::Initialize(&argc, argv);
    TheSetup();
    // Interleaved rounds, one run each, wall-clock time.
    for (int r = 0; r < kRounds; ++r) {
        // Benchmarks run in the order of registration, so each round takes one sample of all three
        // passes and slow drift of the machine touches them alike.
        benchmark::RegisterBenchmark("DetectionPass/hash/rows:100000",
                                     [](benchmark::State& st) { HashPass(st, &Setup::big, "hash, 100,000 rows"); })
            ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("DetectionPass/hash/rows:10000",
                                     [](benchmark::State& st) { HashPass(st, &Setup::small, "hash, 10,000 rows"); })
            ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("DetectionPass/row-by-row/rows:10000", RowByRow)
            ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("GetFilesInDir/files:10000", Listing)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nDetection pass over %d files, %d interleaved rounds (ms):\n", kFiles, kRounds);
    for (const auto& entry : g_ms) {
        const vbench::Spread f = vbench::SpreadOf(entry.second);
        std::printf("  %-26s min %8.1f  median %8.1f  max %8.1f\n", entry.first.c_str(), f.min, f.median, f.max);
    }
    const vbench::Spread big = vbench::SpreadOf(g_ms["hash, 100,000 rows"]);
    const vbench::Spread small = vbench::SpreadOf(g_ms["hash, 10,000 rows"]);
    const vbench::Spread rows = vbench::SpreadOf(g_ms["row-by-row, 10,000 rows"]);
    // Both hash medians are divisors below, so the target and ratios are printed only when they
    // are above zero.
    if (big.median > 0 && small.median > 0) {
        std::printf("  target: hash pass on 100,000 rows < 100 ms: %s (median %.1f ms)\n",
                    big.median < 100 ? "met" : "MISSED", big.median);
        // Both sides work on 10,000 rows here, so this ratio compares the methods alone: medians
        // of 600 ms and 20 ms would print 30.0x. The next ratio gives the hash side ten times as
        // many rows.
        std::printf("  ratio row-by-row (10,000 rows) / hash (10,000 rows), same work: %.1fx\n",
                    rows.median / small.median);
        std::printf("  ratio row-by-row (10,000 rows) / hash (100,000 rows): %.1fx\n", rows.median / big.median);
    }
    return 0;
}
