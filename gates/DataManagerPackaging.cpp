// What the packaging pass needs of the registry beyond the shared
// operations: the gate list under its mutex, and taking back the file rows
// of a package that got no task.
#include "DataManager.h"

#include "TGFileDao.h"

void DataManager::VisitGates(const std::function<void(const QList<DispatchGate*>&)>& visit)
{
    std::lock_guard<std::mutex> lock(m_gatesMutex);
    visit(m_gates);
}

bool DataManager::DeleteLocalTGFiles(const QString& tgPath, const QList<TGFile*>* rows)
{
    std::shared_lock<std::shared_mutex> lock(m_storesLock);
    TGFileDao* store = m_fileStores.value(tgPath, nullptr);
    return store != nullptr && store->DeleteTGFiles(rows);
}
