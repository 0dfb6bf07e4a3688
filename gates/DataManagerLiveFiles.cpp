// The change-detection side of a gate's waiting files: entries that left
// the folder are taken out, a file that changed while waiting is refreshed.
#include "DataManager.h"

#include "DispatchGate.h"

bool DataManager::EditLiveFiles(const QString& tgPath, const std::function<void(QList<DispatchLiveFile*>&)>& edit)
{
    std::lock_guard<std::mutex> gatesLock(m_gatesMutex);
    const int g = IndexOfGate(tgPath);
    if (g < 0)
        return false;
    DispatchGate* gate = m_gates.at(g);
    std::unique_lock<std::shared_mutex> gateLock(gate->lock);
    edit(gate->liveFiles);
    return true;
}

QList<DispatchLiveFile> DataManager::TakeDispatchLiveFiles(const QString& tgPath,
                                                           const std::function<bool(const DispatchLiveFile&)>& pick)
{
    QList<DispatchLiveFile> taken;
    EditLiveFiles(tgPath, [&](QList<DispatchLiveFile*>& liveFiles) {
        // One walk that rebuilds the list: taking many out of a long list
        // one by one would move the rest each time.
        QList<DispatchLiveFile*> kept;
        kept.reserve(liveFiles.size());
        for (DispatchLiveFile* f : qAsConst(liveFiles)) {
            if (pick(*f)) {
                taken.append(*f);
                delete f;
            } else {
                kept.append(f);
            }
        }
        liveFiles.swap(kept);
    });
    return taken;
}

bool DataManager::RefreshDispatchLiveFile(const QString& tgPath, const QString& path, quint64 size,
                                          qint64 lastModifiedTime, bool* gotContent)
{
    bool found = false;
    if (gotContent != nullptr)
        *gotContent = false;
    EditLiveFiles(tgPath, [&](QList<DispatchLiveFile*>& liveFiles) {
        for (DispatchLiveFile* f : qAsConst(liveFiles)) {
            if (f->type == TG_ENTRY_FILE && f->path == path) {
                if (gotContent != nullptr)
                    *gotContent = f->size == 0 && size > 0;
                f->size = size;
                f->lastModifiedTime = lastModifiedTime;
                found = true;
                return;
            }
        }
    });
    return found;
}
