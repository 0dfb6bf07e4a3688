// Automatic packaging: the gate's own work for one package of 2,000 small
// files (batch with a stat per file, package entries, file rows with their
// server ids, row insert, removal from the waiting list, row update with
// the task id), target under 1 s. The core answers at once from memory, so
// only the gate's part is timed. The same program times the whole road of
// 10,000 files through a live session (auto_send_road_bench.cpp);
// --benchmark_filter=OnePackage runs the first alone.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "AutoSendPass.h"
#include "DataManager.h"
#include "GateFiles.h"
#include "TGFileDao.h"

namespace {

const int kFiles = 2000;

// Answers every call at once: one package, its records, one task.
class InstantCore : public AutoSendCoreLink {
public:
    int CreatePackagePortalV3(const QString&, const QString&, const QString&, const QList<QString>&,
                              const QList<PortalFile*>& files, const QList<PortalFile*>& folders,
                              QString& pkgId) override
    {
        pkgId = QStringLiteral("package-%1").arg(++m_packages);
        m_entries.clear();
        for (const PortalFile* f : files + folders)
            m_entries.append(f->absPath);
        return 0;
    }
    int GetUploadPackageFiles(const QString& pkgId, std::vector<FileStat_t>& files) override
    {
        for (int i = 0; i < m_entries.size(); ++i) {
            FileStat_t r;
            std::memset(&r, 0, sizeof r);
            const QByteArray id = (pkgId + QString::number(i)).toUtf8();
            const QByteArray path = m_entries.at(i).toUtf8();
            std::memcpy(r.id, id.constData(), size_t(qMin(id.size(), 127)));
            std::memcpy(r.abs_path, path.constData(), size_t(qMin(path.size(), 511)));
            r.type = 1;
            r.size = QFileInfo(m_entries.at(i)).size();
            files.push_back(r);
        }
        return 0;
    }
    int CreateUploadTask(const QString&, const QString& pkgId, int, RealTimeTask& task) override
    {
        task.taskId = QStringLiteral("task-") + pkgId;
        task.pkgID = pkgId;
        return 0;
    }

private:
    int m_packages = 0;
    QStringList m_entries;
};

std::vector<double> g_ms;  // per-round wall times of the pass

void OnePackage(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString gate = dir.path() + "/gate";
    QDir().mkpath(GateConfigDir(gate));
    for (int i = 0; i < kFiles; ++i) {
        const QString folder = QStringLiteral("%1/folder-%2").arg(gate).arg(i / 100, 2, 10, QLatin1Char('0'));
        QDir().mkpath(folder);
        QFile f(QStringLiteral("%1/document-%2.pdf").arg(folder).arg(i, 4, 10, QLatin1Char('0')));
        if (f.open(QIODevice::WriteOnly))
            f.write(QByteArray(1 + i % 64, 'x'));
    }
    DataManager dm(nullptr);
    TGBase base;
    base.tgPath = gate;
    base.pkgSize = 524288000ULL;
    dm.AppendDispatchGate(base, 0, 1);
    QList<QFileInfo> entries;
    GetFilesInDir(gate, 0, false, entries);
    AutoSendPass pass(&dm, std::make_shared<InstantCore>());
    for (auto _ : state) {
        // Untimed: the last round's rows go, so the same files wait again.
        state.PauseTiming();
        QList<TGFile*> rows;
        TGFileDao(GateFileDbPath(gate)).SearchTGFile(&rows);
        dm.DeleteLocalTGFiles(gate, &rows);
        qDeleteAll(rows);
        bool again = false;
        if (dm.FindAndAddNewDispatchFile(gate, entries, &again).size() != kFiles)
            state.SkipWithError("the files did not wait again");
        state.ResumeTiming();

        QElapsedTimer t;
        t.start();
        const int r = pass.Run();
        g_ms.push_back(t.nsecsElapsed() / 1e6);
        if (r != kAutoSendSent || !dm.GetDispatchLiveFiles(gate).isEmpty())
            state.SkipWithError("the pass did not send the package");
    }
}
BENCHMARK(OnePackage)->Iterations(7)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

// The road of 10,000 files through a live session (auto_send_road_bench.cpp).
void PrintGateRoad();

int main(int argc, char** argv)
{
    QTemporaryDir data;
    if (data.isValid())
        setenv("XDG_DATA_HOME", data.path().toUtf8().constData(), 1);
    QCoreApplication app(argc, argv);
    qputenv("QT_LOGGING_RULES", "*.debug=false");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::sort(g_ms.begin(), g_ms.end());
    if (!g_ms.empty())
        std::printf("one package of %d files, the gate's own work: min %.1f ms, median %.1f ms, max %.1f ms "
                    "(target < 1000 ms)\n",
                    kFiles, g_ms.front(), g_ms[g_ms.size() / 2], g_ms.back());
#ifdef GATE_ROAD_BENCH
    PrintGateRoad();
#endif
    return 0;
}
