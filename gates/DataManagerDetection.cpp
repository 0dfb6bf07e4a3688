// New-file detection: a changed folder's listing becomes new waiting files
// of its gate.
#include "DataManager.h"

#include <QDateTime>
#include <QHash>
#include <QVector>

#include "DispatchGate.h"
#include "GateFiles.h"
#include "LiveFileKey.h"
#include "TGFileDao.h"

namespace {

const QString kDSStore = QStringLiteral(".DS_Store");

// Candidates by key, each key's candidates in listing order; the first one
// still kept is the one a match drops.
class CandidateIndex {
public:
    CandidateIndex(const QVector<DispatchLiveFile>& candidates, const QVector<bool>& kept, bool withSize)
        : m_withSize(withSize)
    {
        m_index.reserve(candidates.size());
        for (int i = 0; i < candidates.size(); ++i) {
            if (kept[i])
                m_index[Key(LiveFileKey::Of(candidates[i]))].append(i);
        }
    }
    // Index of the first kept candidate with the key, taken off; -1 if none.
    int Take(const LiveFileKey& key)
    {
        const auto it = m_index.find(Key(key));
        if (it == m_index.end() || it->isEmpty())
            return -1;
        return it->takeFirst();
    }

private:
    LiveFileKey Key(LiveFileKey k) const
    {
        if (!m_withSize)
            k.size = 0;
        return k;
    }
    bool m_withSize;
    QHash<LiveFileKey, QList<int>> m_index;
};

} // namespace

QList<DispatchLiveFile> DataManager::FindAndAddNewDispatchFile(const QString& tgPath, const QList<QFileInfo>& entries,
                                                               bool* again, QStringList* unreadable)
{
    // 1. One candidate per entry, in listing order.
    QVector<DispatchLiveFile> candidates;
    candidates.reserve(entries.size());
    for (const QFileInfo& e : entries) {
        const QString path = e.absoluteFilePath();
        DispatchLiveFile f;
        f.path = path;
        f.tgPath = tgPath;
        if (e.isDir()) {
            if (!IsEmptyDirIngoreDSStore(path))
                continue;
            f.type = TG_ENTRY_FOLDER;
        } else {
            unsigned long long size = 0;
            if (GetFileSize(path, &size) != 0) {
                // Gone or unreadable for now: the folder is listed again.
                if (again != nullptr)
                    *again = true;
                if (unreadable != nullptr)
                    unreadable->append(path);
                continue;
            }
            if (path.midRef(path.lastIndexOf(QLatin1Char('/')) + 1) == kDSStore)
                continue;
            f.type = TG_ENTRY_FILE;
            f.size = size;
            f.lastModifiedTime = e.lastModified().toMSecsSinceEpoch();
        }
        candidates.append(f);
    }

    QVector<bool> kept(candidates.size(), true);
    QList<DispatchLiveFile> added;
    std::lock_guard<std::mutex> gatesLock(m_gatesMutex);

    // 2. What the gate already handed to packaging, in any state.
    if (!candidates.isEmpty()) {
        QList<TGFile*> rows;
        {
            std::shared_lock<std::shared_mutex> storesLock(m_storesLock);
            if (TGFileDao* store = m_fileStores.value(tgPath, nullptr)) {
                QList<DispatchLiveFile*> live;
                live.reserve(candidates.size());
                for (DispatchLiveFile& c : candidates)
                    live.append(&c);
                store->SearchTGFile(live, &rows);
            }
        }
        CandidateIndex index(candidates, kept, true);
        for (const TGFile* row : qAsConst(rows)) {
            const int i = index.Take(LiveFileKey::Of(*row));
            if (i >= 0)
                kept[i] = false;
        }
        qDeleteAll(rows);
    }

    // 3. What already waits in the gate; then the rest is new.
    const int g = IndexOfGate(tgPath);
    if (g < 0)
        return added;  // the gate went meanwhile
    DispatchGate* gate = m_gates.at(g);
    {
        std::unique_lock<std::shared_mutex> gateLock(gate->lock);
        CandidateIndex index(candidates, kept, false);
        for (DispatchLiveFile* waiting : qAsConst(gate->liveFiles)) {
            const int i = index.Take(LiveFileKey::Of(*waiting));
            if (i < 0)
                continue;
            kept[i] = false;
            // A file that grew while waiting is packaged with its new size.
            if (waiting->size != candidates[i].size)
                waiting->size = candidates[i].size;
        }
        for (int i = 0; i < candidates.size(); ++i) {
            if (!kept[i])
                continue;
            gate->liveFiles.append(new DispatchLiveFile(candidates[i]));
            added.append(candidates[i]);
        }
    }
    if (!added.isEmpty() && again != nullptr)
        *again = true;
    return added;
}

QList<DispatchLiveFile> DataManager::GetDispatchLiveFiles(const QString& tgPath)
{
    QList<DispatchLiveFile> out;
    std::lock_guard<std::mutex> gatesLock(m_gatesMutex);
    const int g = IndexOfGate(tgPath);
    if (g < 0)
        return out;
    DispatchGate* gate = m_gates.at(g);
    std::shared_lock<std::shared_mutex> gateLock(gate->lock);
    for (const DispatchLiveFile* f : qAsConst(gate->liveFiles))
        out.append(*f);
    return out;
}
