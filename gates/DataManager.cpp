/*
 * Keeps the list of gates, whose order is their priority, beside a map from gate path to that
 * gate's file table. Loading a user's records or appending a gate adds the gate to the list first
 * and its store to the map afterwards; removal goes in the same order, with the two locks taken
 * one after the other. Every lookup resolves a path to a gate under the gate-list mutex, either by
 * exact match or by the innermost covering gate, and hands out copies. Started state is also
 * written through to the user's gate list.
 */
#include "DataManager.h"

#include <QDebug>
#include <QStandardPaths>

#include "ConnectionPool.h"
#include "DispatchGate.h"
#include "GateFiles.h"
#include "GateLog.h"
#include "TGBaseFile.h"
#include "TGFileDao.h"
#include "TGRecordDao.h"
#include "core/base/private_files.h"

DataManager::DataManager(HalvoCore* core, QObject* parent) : QObject(parent), m_core(core) {}

// Takes no lock, so no other thread may still be using the registry. The connection pool is
// process-wide and goes last, after the stores.
DataManager::~DataManager()
{
    qDeleteAll(m_gates);
    m_gates.clear();
    qDeleteAll(m_fileStores);
    m_fileStores.clear();
    delete m_recordStore;
    m_recordStore = nullptr;
    ConnectionPool::release();
}

bool DataManager::GetTGBaseInfo(const QString& tgPath, const QString& ownerID, TGBase& base)
{
    return ReadTGBaseFile(tgPath, ownerID, base);
}

QString DataManager::RecordStorePath(const QString& usrID)
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QLatin1Char('/') + usrID +
           QStringLiteral("/data/") + QStringLiteral("4") + QStringLiteral("/tg_record.db");
}

void DataManager::LoadUsrTGData(const QString& usrID, QList<TGRecord*>& records, QList<TGFile*>& files)
{
    delete m_recordStore;
    // Owner-only before SQLite first opens it, like the user's other records.
    MakeOwnerOnlyFile(RecordStorePath(usrID));
    m_recordStore = new TGRecordDao(RecordStorePath(usrID));
    // Records the caller already had in the list are left alone; only those appended by this
    // search are turned into gates.
    const int first = records.size();
    m_recordStore->SearchTGRecord(&records);
    for (int i = first; i < records.size(); ++i) {
        const TGRecord* record = records.at(i);
        TGBase base;
        // A skipped record stays in records, so the caller can receive more records than there are
        // gates.
        if (!GetTGBaseInfo(record->tgPath, record->ownerID, base))
            continue;  // folder gone, moved, or the file names another owner
        {
            std::lock_guard<std::mutex> lock(m_gatesMutex);
            // Two live rows of one folder make one gate: a second gate of
            // the same path would break the one-store-per-gate rule.
            if (IndexOfGate(record->tgPath) >= 0)
                continue;
            // The settings come from the gate's own file, but the started state comes from the
            // user's list. The mutex is released before the gate's database is opened.
            m_gates.append(new DispatchGate(base, base.uploadedOption, record->enable));
        }
        auto* store = new TGFileDao(GateFileDbPath(record->tgPath));
        store->SearchTGFile(&files);
        InsertFileStore(record->tgPath, store);
    }
}

void DataManager::InsertFileStore(const QString& tgPath, TGFileDao* store)
{
    TGFileDao* replaced = nullptr;
    {
        // The exclusive lock waits until readers holding the shared lock are done with the old
        // store. Once it is out of the map nobody can look it up, so it is deleted after unlocking
        // and its destruction holds up no one.
        std::unique_lock<std::shared_mutex> lock(m_storesLock);
        replaced = m_fileStores.value(tgPath, nullptr);
        m_fileStores.insert(tgPath, store);
    }
    delete replaced;
}

int DataManager::IndexOfGate(const QString& tgPath) const
{
    for (int i = 0; i < m_gates.size(); ++i) {
        if (m_gates.at(i)->base.tgPath == tgPath)
            return i;
    }
    return -1;
}

// The longest covering path wins, whatever the priority order. With gates /a and /a/b, the file
// /a/b/c.txt is covered by both and goes to /a/b, as 4 characters beat 2.
DispatchGate* DataManager::CoveringGate(const QString& path) const
{
    DispatchGate* best = nullptr;
    for (DispatchGate* g : m_gates) {
        const QString& tgPath = g->base.tgPath;
        if (PathIsInGate(path, tgPath) && (best == nullptr || tgPath.size() > best->base.tgPath.size()))
            best = g;
    }
    return best;
}

// The returned test works on its own copies of the paths, so it needs no lock and stays usable if
// gates are removed later; gates added afterwards are not taken into account. For /a with /a/b
// nested inside, it accepts /a/x and refuses /a/b/x.
std::function<bool(const QString&)> DataManager::OwnedByGate(const QString& tgPath)
{
    QStringList inner;
    {
        std::lock_guard<std::mutex> lock(m_gatesMutex);
        for (const DispatchGate* g : qAsConst(m_gates)) {
            if (g->base.tgPath != tgPath && PathIsInGate(g->base.tgPath, tgPath))
                inner.append(g->base.tgPath);
        }
    }
    return [tgPath, inner](const QString& path) {
        if (!PathIsInGate(path, tgPath))
            return false;
        for (const QString& g : inner) {
            if (PathIsInGate(path, g))
                return false;
        }
        return true;
    };
}

bool DataManager::AppendDispatchGate(const TGBase& base, quint8 uploadedOption, int enable)
{
    {
        // Check and append share one lock, so two callers cannot both add the same path. On a
        // duplicate the existing gate and its store stay unchanged.
        std::lock_guard<std::mutex> lock(m_gatesMutex);
        if (IndexOfGate(base.tgPath) >= 0)
            return false;
        m_gates.append(new DispatchGate(base, uploadedOption, enable));
    }
    InsertFileStore(base.tgPath, new TGFileDao(GateFileDbPath(base.tgPath)));
    return true;
}

// Replaces only the settings; the started state and the waiting files stay. Since the gate is
// found by the same path, its key in m_fileStores remains right.
bool DataManager::UpdateDispatchGate(const TGBase& base)
{
    std::lock_guard<std::mutex> lock(m_gatesMutex);
    const int i = IndexOfGate(base.tgPath);
    if (i < 0 || m_gates.at(i)->base.ownerID != base.ownerID)
        return false;
    m_gates.at(i)->base = base;
    return true;
}

void DataManager::RemoveDispatchGate(const QString& tgPath)
{
    {
        // Gate pointers are used only under this mutex, so deleting the gate here cannot pull it
        // from under another thread.
        std::lock_guard<std::mutex> lock(m_gatesMutex);
        const int i = IndexOfGate(tgPath);
        if (i >= 0)
            delete m_gates.takeAt(i);
    }
    TGFileDao* store = nullptr;
    {
        std::unique_lock<std::shared_mutex> lock(m_storesLock);
        // take() gives null when the gate has no store, and deleting null does nothing.
        store = m_fileStores.take(tgPath);
    }
    delete store;
}

bool DataManager::GetDispatchGateInfo(const QString& tgPath, RealTimeGate& out)
{
    std::lock_guard<std::mutex> lock(m_gatesMutex);
    const int i = IndexOfGate(tgPath);
    if (i < 0)
        return false;
    out = m_gates.at(i)->Report();
    return true;
}

// Appends in priority order and does not clear out first.
void DataManager::GetDispatchGateInfo(QList<RealTimeGate>& out)
{
    std::lock_guard<std::mutex> lock(m_gatesMutex);
    for (const DispatchGate* g : qAsConst(m_gates))
        out.append(g->Report());
}

// target is the index the gate has after the move and must lie within the list: in A, B, C, D,
// moving A to 2 gives B, C, A, D. An unknown gate returns before target is used, so the -1 that
// MoveDispatchGate2End computes for an empty list does no harm.
bool DataManager::MoveGate(const QString& tgPath, int target)
{
    const int i = IndexOfGate(tgPath);
    if (i < 0)
        return false;
    m_gates.move(i, target);
    return true;
}

bool DataManager::MoveDispatchGate2Up(const QString& tgPath)
{
    std::lock_guard<std::mutex> lock(m_gatesMutex);
    const int i = IndexOfGate(tgPath);
    // False both for an unknown gate and for one that is already first.
    if (i <= 0)
        return false;
    return MoveGate(tgPath, i - 1);
}

bool DataManager::MoveDispatchGate2Down(const QString& tgPath)
{
    std::lock_guard<std::mutex> lock(m_gatesMutex);
    const int i = IndexOfGate(tgPath);
    if (i < 0)
        return false;
    // The last gate is moved onto its own place, which still counts as success.
    return MoveGate(tgPath, qMin(i + 1, m_gates.size() - 1));
}

bool DataManager::MoveDispatchGate2Begin(const QString& tgPath)
{
    std::lock_guard<std::mutex> lock(m_gatesMutex);
    return MoveGate(tgPath, 0);
}

bool DataManager::MoveDispatchGate2End(const QString& tgPath)
{
    std::lock_guard<std::mutex> lock(m_gatesMutex);
    return MoveGate(tgPath, m_gates.size() - 1);
}

bool DataManager::SetDispatchGateIndex(const QString& tgPath, int index)
{
    std::lock_guard<std::mutex> lock(m_gatesMutex);
    // QList::move needs a valid target, so an index from outside is refused rather than clamped.
    if (index < 0 || index >= m_gates.size())
        return false;
    return MoveGate(tgPath, index);
}

bool DataManager::SetGateEnable(const QString& tgPath, int enable)
{
    std::lock_guard<std::mutex> lock(m_gatesMutex);
    const int i = IndexOfGate(tgPath);
    // The gate must be in the opposite state: starting (1) requires a stored 0, stopping (0)
    // requires a 1. A second start in a row therefore answers false and writes nothing.
    if (i < 0 || m_gates.at(i)->enable != 1 - enable)
        return false;
    m_gates.at(i)->enable = enable;
    // The gate runs (or rests) either way; a failed write only means the
    // next session finds it in its old state.
    const bool stored = m_recordStore != nullptr &&
                        (enable != 0 ? m_recordStore->EnableTGRecord(tgPath) : m_recordStore->DisableTGRecord(tgPath));
    if (!stored) {
        const char* state = enable != 0 ? "started" : "stopped";
        qWarning() << "gate registry: the" << state << "state of" << tgPath << "was not stored";
        LogError(tgPath, QStringLiteral("the %1 state of the gate could not be stored").arg(QLatin1String(state)));
    }
    return true;
}

bool DataManager::StartDispatchGate(const QString& tgPath)
{
    return SetGateEnable(tgPath, 1);
}

bool DataManager::StopDispatchGate(const QString& tgPath)
{
    return SetGateEnable(tgPath, 0);
}

QStringList DataManager::GetTGPaths()
{
    std::lock_guard<std::mutex> lock(m_gatesMutex);
    QStringList out;
    for (const DispatchGate* g : qAsConst(m_gates)) {
        if (g->enable != 0)
            out.append(g->base.tgPath);
    }
    return out;
}

quint8 DataManager::FindTGUploadedOption(const QString& tgPath)
{
    std::lock_guard<std::mutex> lock(m_gatesMutex);
    const int i = IndexOfGate(tgPath);
    // An unknown gate gives 0, which the caller cannot tell from an option whose value is 0.
    return i < 0 ? quint8(0) : m_gates.at(i)->base.uploadedOption;
}

QString DataManager::FindTGPath(const QString& path)
{
    std::lock_guard<std::mutex> lock(m_gatesMutex);
    const DispatchGate* g = CoveringGate(path);
    return g != nullptr ? g->base.tgPath : QString();
}

namespace {

// Each output is optional: a null pointer skips it. The caller holds the gate-list mutex while g
// is read.
void CopyOptions(const DispatchGate* g, int* fileSortType, int* depth, bool* isShowHiddenFile)
{
    if (fileSortType != nullptr)
        *fileSortType = g->base.fileSortType;
    if (depth != nullptr)
        *depth = g->base.depth;
    if (isShowHiddenFile != nullptr)
        *isShowHiddenFile = g->base.isShowHiddenFile != 0;
}

} // namespace

// Matches the gate path exactly, unlike FindTGOptionFromFile; on false the outputs keep their old
// values.
bool DataManager::FindTGOption(const QString& tgPath, int* fileSortType, int* depth, bool* isShowHiddenFile)
{
    std::lock_guard<std::mutex> lock(m_gatesMutex);
    const int i = IndexOfGate(tgPath);
    if (i < 0)
        return false;
    CopyOptions(m_gates.at(i), fileSortType, depth, isShowHiddenFile);
    return true;
}

// Takes any path below a gate and answers with the innermost gate's options, even if that gate is
// stopped.
bool DataManager::FindTGOptionFromFile(const QString& path, int* fileSortType, int* depth, bool* isShowHiddenFile)
{
    std::lock_guard<std::mutex> lock(m_gatesMutex);
    const DispatchGate* g = CoveringGate(path);
    if (g == nullptr)
        return false;
    CopyOptions(g, fileSortType, depth, isShowHiddenFile);
    return true;
}
