// The whole road of a gate with the program's own timings: 10,000 files of
// 4 KiB dropped into a started gate of a live session (development server,
// library stand-in) are detected, packaged (2,000 entries a package),
// uploaded and moved into "Sent". Printed: files/s from the first file
// dropped to the last one in "Sent" and to the last upload finish event,
// the ratio of those two times in each round (target at most 1.25: the
// moves keep up with the upload), and the share of the time spent outside
// the sender's 2000 ms pauses (each packaging pass that made a package is
// followed by one). The gate log of each round is counted too: every file
// is found new once, and none comes back (found again, reported removed,
// refused by the watcher) once the gate moved it. Every round drops the
// same files into the same gate again after its "Sent" folder was emptied
// (untimed). The folders are made below TMPDIR (or /tmp): to see what the
// gate's database costs, put it on a disk, not a memory file system.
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
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <dirent.h>

#include "DataManager.h"
#include "GateFiles.h"
#include "HGateWorkThread.h"
#include "HalvoCoreSendLink.h"
#include "TGBaseFile.h"
#include "TGRecordDao.h"
#include "core/base/build_identity.h"
#include "core/halvo_core.h"
#include "devserver/dev_server.h"
#include "interleaved_compare.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kRoadFiles = 10000;
const int kRoadFileBytes = 4096;
const double kSentToUploadTarget = 1.25;
const char* const kUser = "ub";

// Forwards to the core and notes when each pass that made a package
// ended (its task call returned): the sender's pause begins there.
class TimedLink : public AutoSendCoreLink {
public:
    explicit TimedLink(HalvoCore* core) : m_core(core) {}
    int CreatePackagePortalV3(const QString& projectId, const QString& title, const QString& notes,
                              const QList<QString>& receiverIds, const QList<PortalFile*>& files,
                              const QList<PortalFile*>& folders, QString& pkgId) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_firstPackage == Clock::time_point())
                m_firstPackage = Clock::now();
        }
        return m_core.CreatePackagePortalV3(projectId, title, notes, receiverIds, files, folders, pkgId);
    }
    int GetUploadPackageFiles(const QString& pkgId, std::vector<FileStat_t>& files) override
    {
        return m_core.GetUploadPackageFiles(pkgId, files);
    }
    int CreateUploadTask(const QString& tgPath, const QString& pkgId, int start, RealTimeTask& task) override
    {
        const int r = m_core.CreateUploadTask(tgPath, pkgId, start, task);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_passEnds.push_back(Clock::now());
        return r;
    }
    void Reset()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_firstPackage = Clock::time_point();
        m_passEnds.clear();
    }
    Clock::time_point FirstPackage()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_firstPackage;
    }
    std::vector<Clock::time_point> PassEnds()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_passEnds;
    }

private:
    HalvoCoreSendLink m_core;
    std::mutex m_mutex;
    Clock::time_point m_firstPackage;
    std::vector<Clock::time_point> m_passEnds;
};

int CountEntries(const QString& dir)
{
    DIR* d = ::opendir(QFile::encodeName(dir).constData());
    if (d == nullptr)
        return 0;
    int n = 0;
    while (const dirent* e = ::readdir(d))
        n += e->d_name[0] != '.';
    ::closedir(d);
    return n;
}

// Serves the main thread's events (the core's timers and queued signals)
// and keeps the session alive as the page does, until done() holds; false
// after timeoutMs.
bool ServeUntil(HalvoCore& core, const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer t, keepAlive;
    t.start();
    keepAlive.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        if (keepAlive.elapsed() > 1000) {
            QList<PackageEvent> packages;
            QList<TaskEvent> tasks;
            QList<RealTimeTask> live;
            core.KeepAlive(packages, tasks, live);
            keepAlive.restart();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Upload finish events of gate files as the core raises them (library
// threads): how many, and when the last one came.
class FinishCount {
public:
    void Add()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_count;
        m_last = Clock::now();
    }
    void Reset()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_count = 0;
    }
    int Count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }
    Clock::time_point Last()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_last;
    }

private:
    std::mutex m_mutex;
    int m_count = 0;
    Clock::time_point m_last;
};

struct RoundFigures {
    double totalMs = 0;
    double uploadedMs = 0;  // drop begun to the last upload finish event
    double pausedMs = 0;
    double detectMs = 0;  // drop begun to the first package call
    int packages = 0;
    // Lines of the gate log written in the round.
    int newLines = 0;      // "new file:"
    int removedLines = 0;  // "file is removed:"
    int refusedLines = 0;  // "cannot watch"
};
std::vector<RoundFigures> g_rounds;

// The gate log's lines, all days.
QList<QByteArray> GateLogLines(const QString& gate)
{
    QList<QByteArray> lines;
    const QDir logs(GateLogDir(gate));
    for (const QString& name : logs.entryList(QDir::Files, QDir::Name)) {
        QFile f(logs.filePath(name));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (!line.isEmpty())
                lines.append(line);
        }
    }
    return lines;
}

int CountContaining(const QList<QByteArray>& lines, int from, const char* text)
{
    int n = 0;
    for (int i = from; i < lines.size(); ++i)
        n += lines.at(i).contains(text);
    return n;
}

// A started gate of the user, as a creation leaves it: its settings file
// and its record.
bool MakeStartedGate(const QString& gate)
{
    TGBase b;
    b.tgPath = gate;
    b.tgName = QStringLiteral("Road");
    b.ownerID = QString::fromLatin1(kUser);
    b.pkgSize = 524288000ULL;
    b.depth = 3;
    b.uploadedOption = TG_UPLOADED_MOVE_TO_SENT;
    if (CreateTGBaseFile(gate, b) != TGBaseCreateResult::Created)
        return false;
    QDir().mkpath(QFileInfo(DataManager::RecordStorePath(b.ownerID)).absolutePath());
    TGRecordDao store(DataManager::RecordStorePath(b.ownerID));
    TGRecord r;
    r.tgID = QStringLiteral("road-gate");
    r.tgPath = gate;
    r.ownerID = b.ownerID;
    r.buildTime = 1;
    r.enable = 1;
    return store.InsertTGRecord(&r);
}

void GateRoad(benchmark::State& state)
{
    QTemporaryDir root;
    const QString store = root.path() + "/store";
    const QString gate = root.path() + "/Gate";
    const QString staging = root.path() + "/staging";
    qputenv("HALVOKIT_STORE", store.toUtf8());
    velbrook::devserver::Options o;
    o.storeRoot = store.toStdString();
    velbrook::devserver::DevServer server(o);
    if (!server.start()) {
        state.SkipWithError("the development server did not start");
        return;
    }
    server.addUser(kUser, "road", "tok-road");
    if (!MakeStartedGate(gate)) {
        state.SkipWithError("the gate could not be made");
        return;
    }
    QDir().mkpath(staging);
    for (int i = 0; i < kRoadFiles; ++i) {
        QFile f(QStringLiteral("%1/file-%2.dat").arg(staging).arg(i, 5, 10, QLatin1Char('0')));
        if (f.open(QIODevice::WriteOnly))
            f.write(QByteArray(kRoadFileBytes, char('a' + i % 26)));
    }

    HalvoCore core(QString::fromLatin1(BuildAppKey()), 1);
    core.SetDownloadDir(root.path() + "/downloads");
    std::shared_ptr<TimedLink> link = std::make_shared<TimedLink>(&core);
    GateWorkOptions options;  // the program's timings
    options.sendLink = [link](DataManager*) { return link; };
    HGateWorkThread work(&core, options);
    FinishCount finished;
    QObject::connect(&core, &HalvoCore::sig_tgFile_uploadFinish, &core, [&finished](QString, QString) { finished.Add(); },
                     Qt::DirectConnection);
    QString version, key;
    int running = 0;
    if (core.ActiveApp(0, "127.0.0.1", server.port(), "tok-road", 0, 0, version, key, running) != 0 ||
        !work.WaitSessionWork(10000)) {
        state.SkipWithError("no session");
        return;
    }

    const QString sent = gate + "/Sent";
    QStringList names = QDir(staging).entryList(QDir::Files);
    for (auto _ : state) {
        link->Reset();
        finished.Reset();
        const int logFrom = GateLogLines(gate).size();
        const Clock::time_point dropped = Clock::now();
        for (const QString& n : names)
            QFile::rename(staging + "/" + n, gate + "/" + n);
        if (!ServeUntil(core, [&] { return CountEntries(sent) >= kRoadFiles; }, 600000)) {
            state.SkipWithError("not every file reached Sent");
            break;
        }
        const Clock::time_point done = Clock::now();
        RoundFigures r;
        r.totalMs = Ms(done - dropped);
        r.detectMs = Ms(link->FirstPackage() - dropped);
        r.uploadedMs = finished.Count() >= kRoadFiles ? Ms(finished.Last() - dropped) : r.totalMs;
        const std::vector<Clock::time_point> ends = link->PassEnds();
        r.packages = int(ends.size());
        for (const Clock::time_point& e : ends) {
            const Clock::time_point pauseEnd = e + std::chrono::milliseconds(AutoSendTiming().sendPauseMs);
            r.pausedMs += std::max(0.0, Ms(std::min(pauseEnd, done) - e));
        }
        const QList<QByteArray> log = GateLogLines(gate);
        r.newLines = CountContaining(log, logFrom, "[FileAutoSync] new file:");
        r.removedLines = CountContaining(log, logFrom, "[FileAutoSync] file is removed:");
        r.refusedLines = CountContaining(log, logFrom, "cannot watch");
        g_rounds.push_back(r);

        // Untimed: the files go back to the staging folder for the next round.
        state.PauseTiming();
        for (const QString& n : names)
            QFile::rename(sent + "/" + n, staging + "/" + n);
        state.ResumeTiming();
    }
    core.CloseActiveApp(0);
    work.WaitSessionWork(30000);
    server.stop();
}
BENCHMARK(GateRoad)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

void PrintGateRoad()
{
    if (g_rounds.empty())
        return;
    std::vector<double> rate, outside, detect, uploaded, ratio;
    int packages = 0;
    for (const RoundFigures& r : g_rounds) {
        ratio.push_back(r.totalMs / r.uploadedMs);
        rate.push_back(kRoadFiles / (r.totalMs / 1000.0));
        outside.push_back(100.0 * (r.totalMs - r.pausedMs) / r.totalMs);
        detect.push_back(r.detectMs);
        uploaded.push_back(kRoadFiles / (r.uploadedMs / 1000.0));
        packages = std::max(packages, r.packages);
    }
    const vbench::Spread s = vbench::SpreadOf(rate);
    const vbench::Spread o = vbench::SpreadOf(outside);
    const vbench::Spread u = vbench::SpreadOf(uploaded);
    const vbench::Spread d = vbench::SpreadOf(detect);
    const vbench::Spread q = vbench::SpreadOf(ratio);
    double load[3] = {0, 0, 0};
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3)
            load[0] = load[1] = load[2] = 0;
        std::fclose(f);
    }
    std::printf("%d files of %d bytes dropped into a started gate, to the last one in Sent: min %.0f, median %.0f, "
                "max %.0f files/s (%d packages; load average %.2f %.2f %.2f)\n",
                kRoadFiles, kRoadFileBytes, s.min, s.median, s.max, packages, load[0], load[1], load[2]);
    std::printf("  share of that time outside the sender's 2000 ms pauses: min %.1f %%, median %.1f %%, max %.1f %%\n",
                o.min, o.median, o.max);
    std::printf("  to the last upload finish event instead: min %.0f, median %.0f, max %.0f files/s\n", u.min,
                u.median, u.max);
    std::printf("  time to the last file in Sent / time to the last upload finished, each round: min %.3f, median "
                "%.3f, max %.3f (target <= %.2f: %s)\n",
                q.min, q.median, q.max, kSentToUploadTarget,
                q.max <= kSentToUploadTarget ? "met in every round" : "missed");
    for (size_t i = 0; i < g_rounds.size(); ++i)
        std::printf("  round %zu gate log: %d new-file lines, %d file-is-removed lines, %d cannot-watch lines\n",
                    i + 1, g_rounds[i].newLines, g_rounds[i].removedLines, g_rounds[i].refusedLines);
    std::printf("  drop begun to the first package: min %.0f ms, median %.0f ms, max %.0f ms (sync cycle %d ms)\n",
                d.min, d.median, d.max, FileAutoSync::kDefaultCycleMs);
}
