#include "AutoSendPass.h"

#include <QFileInfo>
#include <QHash>

#include <cstring>
#include <shared_mutex>

#include "DataManager.h"
#include "DispatchGate.h"
#include "GateFiles.h"
#include "GateLog.h"
#include "LiveFileKey.h"
#include "core/base/unique_id.h"

namespace {

const QString kTag = QStringLiteral("[FileAutoSend] ");

struct PortalFiles {
    QList<PortalFile*> files;
    QList<PortalFile*> folders;
    ~PortalFiles()
    {
        qDeleteAll(files);
        qDeleteAll(folders);
    }
};

// Index of the first record that describes entry (the server reports a
// folder with a trailing "/"), -1 when none does.
class RecordIndex {
public:
    explicit RecordIndex(const std::vector<FileStat_t>& records) : m_records(records)
    {
        m_byPath.reserve(int(records.size()));
        for (int i = int(records.size()) - 1; i >= 0; --i) {
            const FileStat_t& r = records[size_t(i)];
            m_byPath.insert(QString::fromUtf8(r.abs_path, int(strnlen(r.abs_path, sizeof r.abs_path))), i);
        }
    }
    QString FileIdOf(const DispatchLiveFile& entry) const
    {
        const int a = First(entry.path, entry);
        const int b = First(AddSuffix(entry.path), entry);
        const int i = a < 0 ? b : (b < 0 ? a : qMin(a, b));
        if (i < 0)
            return QString();
        const FileStat_t& r = m_records[size_t(i)];
        return QString::fromUtf8(r.id, int(strnlen(r.id, sizeof r.id)));
    }

private:
    int First(const QString& path, const DispatchLiveFile& entry) const
    {
        // A multi-hash yields a key's values latest insert first; the
        // records went in last to first, so this walks them in order.
        for (auto it = m_byPath.find(path); it != m_byPath.end() && it.key() == path; ++it) {
            const FileStat_t& r = m_records[size_t(it.value())];
            if (r.type == entry.type && r.size >= 0 && quint64(r.size) == entry.size)
                return it.value();
        }
        return -1;
    }
    const std::vector<FileStat_t>& m_records;
    QMultiHash<QString, int> m_byPath;
};

QString NewRowId(const QString& pkgId, int index)
{
    char out[512];
    getuniquestring((pkgId + QString::number(index)).toUtf8().constData(), out, sizeof out);
    return QString::fromUtf8(out);
}

DispatchGate* GateOf(const QList<DispatchGate*>& gates, const QString& tgPath)
{
    for (DispatchGate* g : gates) {
        if (g->base.tgPath == tgPath)
            return g;
    }
    return nullptr;
}

} // namespace

// Everything one pass carries from the registry's locks to the task.
struct AutoSendPass::Work {
    QString tgPath;
    QString pkgId;
    int watchDepth = 0;
    int taskFailures = 0;  // of this package in earlier passes
    QList<DispatchLiveFile> batch;
    std::vector<FileStat_t> fileStats;
    QList<TGFile*> rows;
    QStringList removedFiles;
    QStringList removedDirs;
    ~Work() { qDeleteAll(rows); }
};

AutoSendPass::AutoSendPass(DataManager* manager, std::shared_ptr<AutoSendCoreLink> core, int orphanAttempts,
                           int taskAttempts)
    : m_manager(manager),
      m_core(std::move(core)),
      m_orphanAttempts(qMax(1, orphanAttempts)),
      m_taskAttempts(qMax(1, taskAttempts))
{
}

AutoSendPass::~AutoSendPass() = default;

quint64 AutoSendPass::CountFileEntSize(const QList<DispatchLiveFile*>& list)
{
    quint64 total = 0;
    for (const DispatchLiveFile* f : list) {
        if (f != nullptr)
            total += f->size;
    }
    return total;
}

QString AutoSendPass::PackageTitle(const QString& firstPath)
{
    const QFileInfo info(firstPath);
    if (info.isFile())
        return info.fileName();
    const QString folder = firstPath.left(firstPath.lastIndexOf(QLatin1Char('/')));
    return folder.mid(folder.lastIndexOf(QLatin1Char('/')) + 1);
}

PortalFile AutoSendPass::MakePortalFile(const DispatchLiveFile& entry)
{
    PortalFile p;
    const int slash = entry.path.lastIndexOf(QLatin1Char('/'));
    p.absPath = entry.path;
    p.dirPath = entry.path.left(qMax(0, slash));
    p.fileName = entry.path.mid(slash + 1);
    p.tgPath = entry.tgPath;
    // Only a folder that is the gate or lies inside it is below the gate: a
    // mere common prefix ("/x/Gate2" for "/x/Gate") is not.
    p.relativeDir = PathIsInGate(p.dirPath, entry.tgPath) ? p.dirPath.mid(entry.tgPath.size()) : QStringLiteral("/");
    return p;
}

QString AutoSendPass::PendingPackage() const
{
    return m_orphan ? m_orphan->pkgId : QString();
}

int AutoSendPass::TaskFailures() const
{
    return m_orphan ? m_orphan->taskFailures : 0;
}

void AutoSendPass::Abandon(const QString& why)
{
    LogError(m_orphan->tgPath, kTag + QStringLiteral("Abandoned package:") + m_orphan->pkgId + QStringLiteral(" (") +
                                   why + QLatin1Char(')'));
    m_orphan.reset();
}

AutoSendPass::Resume AutoSendPass::ResumeOrphan(const QList<DispatchGate*>& gates, Work& w,
                                                std::unique_lock<std::shared_mutex>& gateLock, DispatchGate*& gate)
{
    gate = GateOf(gates, m_orphan->tgPath);
    if (gate == nullptr) {
        Abandon(QStringLiteral("the gate is gone"));
        return Resume::Abandoned;
    }
    gateLock = std::unique_lock<std::shared_mutex>(gate->lock);
    // The package names the entries as they were; one that left the gate
    // or changed size meanwhile would be sent wrong.
    QSet<LiveFileKey> waiting;
    waiting.reserve(gate->liveFiles.size());
    for (const DispatchLiveFile* f : qAsConst(gate->liveFiles))
        waiting.insert(LiveFileKey::Of(*f));
    for (const DispatchLiveFile& e : qAsConst(m_orphan->entries)) {
        if (!waiting.contains(LiveFileKey::Of(e))) {
            gateLock.unlock();
            gate = nullptr;
            Abandon(QStringLiteral("its entries changed"));
            return Resume::Abandoned;
        }
    }
    const int r = m_core->GetUploadPackageFiles(m_orphan->pkgId, w.fileStats);
    if (r != 0) {
        w.fileStats.clear();
        LogError(m_orphan->tgPath, kTag + QStringLiteral("Create new package failed:") + QString::number(r));
        if (++m_orphan->attempts >= m_orphanAttempts)
            Abandon(QStringLiteral("its file list could not be read"));
        return Resume::Again;
    }
    w.tgPath = m_orphan->tgPath;
    w.pkgId = m_orphan->pkgId;
    w.batch = m_orphan->entries;
    w.watchDepth = gate->base.depth;
    BuildRows(w, gate->base.projectID);
    return Resume::Resumed;
}

bool AutoSendPass::BuildBatch(DispatchGate& gate, QList<DispatchLiveFile>& batch)
{
    bool changing = false;
    quint64 total = 0;
    for (DispatchLiveFile* f : qAsConst(gate.liveFiles)) {
        if (f == nullptr)
            continue;
        // The server names a folder with a trailing "/", one byte more.
        if (f->path.toUtf8().size() + (f->type == TG_ENTRY_FOLDER ? 1 : 0) > kMaxAbsPathBytes) {
            if (!m_reportedLongPaths.contains(f->path)) {
                m_reportedLongPaths.insert(f->path);
                LogError(gate.base.tgPath, kTag + QStringLiteral("path longer than ") + QString::number(kMaxAbsPathBytes) +
                                          QStringLiteral(" bytes, left out of packages:") + f->path);
            }
            continue;
        }
        if (!m_heldForNextSession.isEmpty() && m_heldForNextSession.contains(LiveFileKey::Of(*f)))
            continue;
        if (f->type == TG_ENTRY_FILE) {
            unsigned long long size = 0;
            qint64 modified = 0;
            if (GetFileSizeAndTime(f->path, &size, &modified) != 0)
                continue;  // gone: change detection takes it out
            if (size != f->size) {
                // Still being written. Record what is there now; when the
                // next pass finds the same size, the file has settled.
                f->size = size;
                f->lastModifiedTime = modified;
                changing = true;
                continue;
            }
            // The row keeps the time of what is packaged now, or the file
            // reads as changed after its upload and goes a second time.
            f->lastModifiedTime = modified;
        } else if (!QFileInfo::exists(f->path)) {
            continue;
        }
        // Empty folders and empty files never close a batch: they ride
        // with the next file that has content, whatever the pkgSize. The
        // last place of a batch that has no bytes yet is kept for such a
        // file, or a long row of empty entries would never go.
        const bool empty = f->size == 0;
        if (empty && total == 0 && batch.size() == kMaxBatchEntries - 1)
            continue;
        batch.append(*f);
        total += f->size;
        // Unsigned: with a pkgSize of 0 every file with content reaches it.
        if (batch.size() >= kMaxBatchEntries || (!empty && total >= gate.base.pkgSize))
            break;
    }
    // Only empty folders and empty files: they wait for the gate's next
    // file with content.
    if (total == 0)
        batch.clear();
    return changing;
}

int AutoSendPass::MakePackage(const DispatchGate& gate, Work& w)
{
    PortalFiles portal;
    for (const DispatchLiveFile& e : qAsConst(w.batch))
        (e.type == TG_ENTRY_FOLDER ? portal.folders : portal.files).append(new PortalFile(MakePortalFile(e)));
    QString pkgId;
    int r = m_core->CreatePackagePortalV3(gate.base.projectID, PackageTitle(w.batch.first().path), gate.base.notes,
                                          QStringList(gate.base.receiverIDs), portal.files, portal.folders, pkgId);
    if (r == 0) {
        r = m_core->GetUploadPackageFiles(pkgId, w.fileStats);
        if (r != 0) {
            // The package exists: ask for its files again next time rather
            // than make another one.
            w.fileStats.clear();
            m_orphan = Orphan{gate.base.tgPath, pkgId, w.batch, 1};
            if (m_orphanAttempts <= 1)
                Abandon(QStringLiteral("its file list could not be read"));
        }
    }
    if (r != 0) {
        LogError(gate.base.tgPath, kTag + QStringLiteral("Create new package failed:") + QString::number(r));
        return r;
    }
    w.pkgId = pkgId;
    BuildRows(w, gate.base.projectID);
    return 0;
}

void AutoSendPass::BuildRows(Work& w, const QString& projectID)
{
    const RecordIndex index(w.fileStats);
    for (int i = 0; i < w.batch.size(); ++i) {
        const DispatchLiveFile& e = w.batch.at(i);
        auto* row = new TGFile();
        row->tgfid = NewRowId(w.pkgId, i);
        row->tgfpath_Abs = e.path;
        row->tgftype = e.type;
        row->tgfsize = e.size;
        row->lastModifiedTime = e.lastModifiedTime;
        row->tgPath = e.tgPath;
        row->tgfstate = TG_FILE_WAITING;
        row->pkgID = w.pkgId;
        row->projectID = projectID;
        row->fileID = index.FileIdOf(e);
        w.rows.append(row);
    }
}

void AutoSendPass::TakeFromGate(DispatchGate& gate, Work& w)
{
    QHash<LiveFileKey, int> pending;
    pending.reserve(w.batch.size());
    for (const DispatchLiveFile& e : qAsConst(w.batch))
        ++pending[LiveFileKey::Of(e)];
    QList<DispatchLiveFile*> kept;
    kept.reserve(gate.liveFiles.size());
    for (DispatchLiveFile* f : qAsConst(gate.liveFiles)) {
        const auto it = pending.find(LiveFileKey::Of(*f));
        if (it == pending.end() || it.value() == 0) {
            kept.append(f);
            continue;
        }
        --it.value();
        (f->type == TG_ENTRY_FOLDER ? w.removedDirs : w.removedFiles).append(f->path);
        delete f;
    }
    gate.liveFiles = kept;
}

void AutoSendPass::GiveBack(Work& w)
{
    QStringList files;
    int depth = w.watchDepth;
    m_manager->VisitGates([&](const QList<DispatchGate*>& gates) {
        // Under the gate-list mutex, so change detection sees the entries
        // either waiting or in rows, never in neither.
        DispatchGate* gate = GateOf(gates, w.tgPath);
        if (gate != nullptr) {
            std::unique_lock<std::shared_mutex> gateLock(gate->lock);
            depth = gate->base.depth;
            QSet<QString> waiting;
            for (const DispatchLiveFile* f : qAsConst(gate->liveFiles))
                waiting.insert(f->path);
            QList<DispatchLiveFile*> back;
            for (const DispatchLiveFile& e : qAsConst(w.batch)) {
                if (waiting.contains(e.path))
                    continue;
                back.append(new DispatchLiveFile(e));
                if (e.type == TG_ENTRY_FILE)
                    files.append(e.path);
            }
            // Back at the front, in their order: they were first in line.
            gate->liveFiles = back + gate->liveFiles;
        }
        if (!m_manager->DeleteLocalTGFiles(w.tgPath, &w.rows) && gate != nullptr)
            LogError(w.tgPath, kTag + QStringLiteral("rows of package:") + w.pkgId + QStringLiteral(" could not be removed"));
    });
    if (!files.isEmpty())
        m_manager->AddWatchFiles(w.tgPath, depth, files);
}

bool AutoSendPass::CreateTask(Work& w)
{
    RealTimeTask task;
    const int r = m_core->CreateUploadTask(w.tgPath, w.pkgId, 1, task);
    if (r != 0 || task.taskId.isEmpty()) {
        // "0" without a task gets no upload events either: nothing would
        // ever wake the sender for these entries.
        LogError(w.tgPath, kTag + QStringLiteral("Create new task for package:") + w.pkgId + QStringLiteral(" failed:") +
                               QString::number(r));
        GiveBack(w);
        RetryTaskLater(w);
        return false;
    }
    for (TGFile* row : qAsConst(w.rows))
        row->taskID = task.taskId;
    if (!m_manager->UpdateLocalTGFile(w.tgPath, &w.rows))
        LogError(w.tgPath, kTag + QStringLiteral("UpdateLocalTGFile failed"));
    LogInfo(w.tgPath, kTag + QStringLiteral("[new task] task_id:") + task.taskId + QStringLiteral(" task_name:") +
                          task.taskName + QStringLiteral(" task_size:") + QString::number(task.taskSize) +
                          QStringLiteral(" file_num:") + QString::number(task.fileNum) + QStringLiteral(" pkg_id:") +
                          task.pkgID);
    return true;
}

void AutoSendPass::RetryTaskLater(const Work& w)
{
    const int failures = w.taskFailures + 1;
    if (failures < m_taskAttempts) {
        // Another package of the same entries would only leave one more
        // abandoned package on the server.
        m_orphan = Orphan{w.tgPath, w.pkgId, w.batch, 0, failures};
        return;
    }
    for (const DispatchLiveFile& e : qAsConst(w.batch))
        m_heldForNextSession.insert(LiveFileKey::Of(e));
    LogError(w.tgPath, kTag + QStringLiteral("No task for package:") + w.pkgId + QStringLiteral(" after ") +
                           QString::number(failures) + QStringLiteral(" tries; its entries wait for the next session"));
}

int AutoSendPass::Run()
{
    Work w;
    int result = kAutoSendNothing;
    bool changing = false;
    m_manager->VisitGates([&](const QList<DispatchGate*>& gates) {
        DispatchGate* gate = nullptr;
        std::unique_lock<std::shared_mutex> gateLock;
        bool resumed = false;
        if (m_orphan) {
            const Resume r = ResumeOrphan(gates, w, gateLock, gate);
            if (r == Resume::Again) {
                result = kAutoSendAgain;
                return;
            }
            resumed = r == Resume::Resumed;
        }
        if (!resumed) {
            // The first gate with entries ready; one whose entries are all
            // passed over does not hold up those behind it.
            for (DispatchGate* g : gates) {
                if (g->liveFiles.isEmpty())
                    continue;
                std::unique_lock<std::shared_mutex> lock(g->lock);
                changing = BuildBatch(*g, w.batch) || changing;
                if (!w.batch.isEmpty()) {
                    gate = g;
                    gateLock = std::move(lock);
                    break;
                }
            }
            if (gate == nullptr)
                return;
            w.tgPath = gate->base.tgPath;
            w.watchDepth = gate->base.depth;
            if (MakePackage(*gate, w) != 0) {
                result = kAutoSendAgain;
                return;
            }
        }
        if (!m_manager->InsertLocalTGFile(w.tgPath, &w.rows)) {
            // Rows that got in would hide the entries from detection.
            m_manager->DeleteLocalTGFiles(w.tgPath, &w.rows);
            LogError(w.tgPath, kTag + QStringLiteral("Insert package:") + w.pkgId +
                                   QStringLiteral(" to local tgfile.db failed"));
            if (!m_orphan)
                m_orphan = Orphan{w.tgPath, w.pkgId, w.batch, 0};
            if (++m_orphan->attempts >= m_orphanAttempts)
                Abandon(QStringLiteral("its rows could not be stored"));
            w.pkgId.clear();
            result = kAutoSendAgain;
            return;
        }
        w.taskFailures = m_orphan ? m_orphan->taskFailures : 0;
        m_orphan.reset();
        TakeFromGate(*gate, w);
        result = kAutoSendSent;
    });
    m_manager->RemoveWatchFiles(w.removedFiles);
    m_manager->RemoveChangedFiles(w.removedFiles);
    m_manager->RemoveChangedDirs(w.removedDirs);
    if (result == kAutoSendSent && !CreateTask(w))
        result = kAutoSendAgain;
    if (result == kAutoSendNothing && changing)
        result = kAutoSendAgain;
    return result;
}
