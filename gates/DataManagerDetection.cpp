// New-file detection: a changed folder's listing becomes new waiting files
// of its gate.
#include "DataManager.h"

#include <QFile>
#include <QHash>
#include <QVector>

#include <memory>

#include <sys/stat.h>

#include "DispatchGate.h"
#include "GateFiles.h"
#include "LiveFileKey.h"
#include "TGFileDao.h"

namespace {

const QString kDSStore = QStringLiteral(".DS_Store");

// Whether a new candidate is still where the listing saw it. The gate
// thread moves (or removes) an uploaded file before it deletes the file's
// row, so a file that the listing saw and whose row is gone by the row
// check has left: looked at after the row check, it is never taken for a
// new file of the gate.
bool StillInPlace(const DispatchLiveFile& candidate)
{
    struct stat st;
    if (::stat(QFile::encodeName(candidate.path).constData(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) == (candidate.type == TG_ENTRY_FOLDER);
}

// The kept candidates by key (path, type, gate, and size when asked), each
// key's candidates in listing order: a match drops the first one still
// kept. Listings hold each path once, so chains are almost always one long.
class CandidateIndex {
public:
    CandidateIndex(const QVector<DispatchLiveFile>& candidates, const QVector<bool>& kept, bool withSize)
        : m_withSize(withSize), m_next(candidates.size(), -1)
    {
        m_first.reserve(candidates.size());
        QVector<int> last(candidates.size(), -1);
        for (int i = 0; i < candidates.size(); ++i) {
            if (!kept[i])
                continue;
            const auto it = m_first.constFind(Key(LiveFileKey::Of(candidates[i])));
            if (it == m_first.constEnd()) {
                m_first.insert(Key(LiveFileKey::Of(candidates[i])), i);
                last[i] = i;
            } else {
                const int head = it.value();
                m_next[last[head]] = i;
                last[head] = i;
            }
        }
    }
    // Index of the first candidate with the key, taken off; -1 if none.
    int Take(const LiveFileKey& key)
    {
        const auto it = m_first.find(Key(key));
        if (it == m_first.end())
            return -1;
        const int i = it.value();
        if (m_next[i] >= 0)
            it.value() = m_next[i];
        else
            m_first.erase(it);
        return i;
    }

private:
    LiveFileKey Key(LiveFileKey k) const
    {
        if (!m_withSize)
            k.size = 0;
        return k;
    }
    bool m_withSize;
    QHash<LiveFileKey, int> m_first;
    QVector<int> m_next;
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
            qint64 modified = 0;
            // Size and time from one stat: QFileInfo::lastModified converts
            // to local time, which costs more than the stat itself.
            if (GetFileSizeAndTime(path, &size, &modified) != 0) {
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
            f.lastModifiedTime = modified;
        }
        candidates.append(f);
    }

    QVector<bool> kept(candidates.size(), true);
    QList<DispatchLiveFile> added;
    std::lock_guard<std::mutex> gatesLock(m_gatesMutex);

    // 2. What the gate already handed to packaging, in any state: every
    // matching row drops the first candidate still kept with its values.
    if (!candidates.isEmpty()) {
        QVector<int> rowCounts;
        {
            std::shared_lock<std::shared_mutex> storesLock(m_storesLock);
            if (TGFileDao* store = m_fileStores.value(tgPath, nullptr)) {
                QList<DispatchLiveFile*> live;
                live.reserve(candidates.size());
                for (DispatchLiveFile& c : candidates)
                    live.append(&c);
                store->CountKnownFiles(live, &rowCounts);
            }
        }
        // rowCounts[i] > 0 only at the first candidate of a key, which is
        // still kept here: it goes, and any further rows of the key take
        // the next candidates of that key (a listing names a path once, so
        // that is rare and looked up only then).
        std::unique_ptr<CandidateIndex> index;
        for (int i = 0; i < rowCounts.size(); ++i) {
            if (rowCounts[i] <= 0)
                continue;
            kept[i] = false;
            if (rowCounts[i] == 1)
                continue;
            if (!index)
                index.reset(new CandidateIndex(candidates, kept, true));
            for (int n = 1; n < rowCounts[i]; ++n) {
                const int dropped = index->Take(LiveFileKey::Of(candidates[i]));
                if (dropped < 0)
                    break;
                kept[dropped] = false;
            }
        }
    }

    // 3. What already waits in the gate; then the rest is new.
    const int g = IndexOfGate(tgPath);
    if (g < 0)
        return added;  // the gate went meanwhile
    DispatchGate* gate = m_gates.at(g);
    {
        std::unique_lock<std::shared_mutex> gateLock(gate->lock);
        if (!gate->liveFiles.isEmpty()) {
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
        }
        for (int i = 0; i < candidates.size(); ++i) {
            if (!kept[i] || !StillInPlace(candidates[i]))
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
