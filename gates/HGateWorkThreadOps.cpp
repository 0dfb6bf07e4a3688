// The gate operations: what the web page asks of the active user's gates.
// They run on the caller's thread under the gate thread's mutex, before
// any registry lock.
#include "HGateWorkThread.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "DataManager.h"
#include "GateFileOps.h"
#include "GateFiles.h"
#include "GateLog.h"
#include "GateRecords.h"
#include "GateResults.h"
#include "TGBaseFile.h"
#include "core/base/unique_id.h"

namespace {

// A gate path as the operations take it: absolute, clean, no trailing "/"
// ("/" itself is no gate), no NUL (the file system would see a shorter
// path than the one the checks saw).
bool IsGatePath(const QString& path)
{
    return path.size() > 1 && path.startsWith(QLatin1Char('/')) && QDir::cleanPath(path) == path &&
           !path.contains(QChar(0));
}

// Whether a folder above path is a gate. Folders that do not exist (yet)
// hold no gate, but the walk goes on past them: a gate made together with
// its missing parents must not land inside another gate either.
bool HasGateAbove(const QString& path)
{
    QString folder = path;
    for (;;) {
        const int slash = folder.lastIndexOf(QLatin1Char('/'));
        if (slash < 0)
            return false;
        folder = slash == 0 ? QStringLiteral("/") : folder.left(slash);
        if (IsGateFolder(folder))
            return true;
        if (slash == 0)
            return false;
    }
}

}  // namespace

int HGateWorkThread::SessionResultLocked() const
{
    if (!m_active || m_manager == nullptr || m_overlay == nullptr)
        return kGateNoSession;
    // The core has closed or changed its session and the gate thread has
    // not caught up yet: the machinery here is the old session's.
    std::lock_guard<std::mutex> lock(m_pendingMutex);
    return m_pending == 0 ? kGateOk : kGateNoSession;
}

int HGateWorkThread::PathResultLocked(const QString& tgPath) const
{
    if (const int r = SessionResultLocked())
        return r;
    return IsGatePath(tgPath) ? kGateOk : kGateRefused;
}

QString HGateWorkThread::NewGateIdLocked(const QString& ownerID) const
{
    char stamped[512];
    getuniquestring(ownerID.toUtf8().constData(), stamped, sizeof stamped);
    const QString first = QString::fromUtf8(stamped);
    // The same second and owner give the same id: a creation right after
    // another one (or after a deletion) takes the next free number.
    QString id = first;
    for (int n = 2; m_manager->TGRecordIdInUse(id) && n < 1000; ++n)
        id = first + QLatin1Char('-') + QString::number(n);
    return id;
}

void HGateWorkThread::UndoCreatedGate(const QString& tgPath, bool madeConfigDir)
{
    if (madeConfigDir) {
        removeDirAndSubDirs(GateConfigDir(tgPath));
        return;
    }
    Ops().Remove(GateBaseFilePath(tgPath));
    if (Lexists(GateFileDbPath(tgPath)))
        Ops().Remove(GateFileDbPath(tgPath));
}

int HGateWorkThread::CreateTransGate(const TGBase& settings, int start, RealTimeGate& gate)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (const int r = SessionResultLocked())
        return r;
    // Counted and created under one hold of the mutex: concurrent
    // creations cannot pass the limit.
    QList<RealTimeGate> gates;
    ListGatesLocked(gates);
    if (gates.size() >= kMaxGatesPerUser)
        return kGateLimit;
    const QString& path = settings.tgPath;
    if (!IsGatePath(path))
        return kGateRefused;
    if (settings.ownerID != m_usrID)
        return kGateNotOwner;
    if (HasGateAbove(path))
        return kGateInsideGate;
    if (IsGateFolder(path))
        return kGateIsGate;

    const qint64 now = QDateTime::currentSecsSinceEpoch();
    TGBase base = settings;
    base.createTime = now;
    // Any other start value would make a gate that neither start nor
    // stop accepts.
    const int enable = start != 0 ? 1 : 0;
    const bool madeConfigDir = !Lexists(GateConfigDir(path));
    switch (CreateTGBaseFile(path, base)) {
    case TGBaseCreateResult::Created:
        break;
    case TGBaseCreateResult::Exists:
        return kGateIsGate;
    case TGBaseCreateResult::Failed:
        // The settings file is written whole or not at all: only a folder
        // made for it is left to take back.
        if (madeConfigDir && QFileInfo(GateConfigDir(path)).isDir())
            removeDirAndSubDirs(GateConfigDir(path));
        return kGateNotFound;
    }
    // A registered gate whose settings file went missing on disk.
    if (!m_manager->AppendDispatchGate(base, base.uploadedOption, enable)) {
        UndoCreatedGate(path, madeConfigDir);
        return kGateIsGate;
    }
    TGRecord record;
    record.tgID = NewGateIdLocked(base.ownerID);
    record.tgPath = path;
    record.ownerID = base.ownerID;
    record.buildTime = now;
    record.enable = enable;
    // Without its record the gate would be gone at the next session.
    if (!m_manager->InsertTGRecord(&record)) {
        m_manager->RemoveDispatchGate(path);
        UndoCreatedGate(path, madeConfigDir);
        return kGateNotFound;
    }
    OpenGateLog(path);
    if (enable != 0) {
        m_overlay->RegisterPath(path);
        m_manager->AddWatchFile(path);
        m_manager->AddChangedDir(path);
    }
    return m_manager->GetDispatchGateInfo(path, gate) ? kGateOk : kGateNotFound;
}

void HGateWorkThread::ListGatesLocked(QList<RealTimeGate>& gates) const
{
    m_manager->GetDispatchGateInfo(gates);
}

int HGateWorkThread::GetTransGateList(QList<RealTimeGate>& gates)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (const int r = SessionResultLocked())
        return r;
    ListGatesLocked(gates);
    return kGateOk;
}

int HGateWorkThread::GetTransGate(const QString& tgPath, RealTimeGate& gate)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (const int r = PathResultLocked(tgPath))
        return r;
    return m_manager->GetDispatchGateInfo(tgPath, gate) ? kGateOk : kGateNotFound;
}

int HGateWorkThread::UpdateTransGate(const QString& tgPath, const TGBase& settings)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (const int r = PathResultLocked(tgPath))
        return r;
    if (settings.tgPath != tgPath)
        return kGateRefused;
    RealTimeGate current;
    if (!m_manager->GetDispatchGateInfo(tgPath, current) || current.ownerID != settings.ownerID)
        return kGateNotOwner;
    TGBase base = settings;
    base.createTime = current.createTime;
    // Takes the uploadedOption that is stored, so the registry reports the
    // same. The registry changes only once the file holds the settings:
    // the next session loads what this one shows.
    if (!UpdateTGBaseFile(tgPath, base))
        return kGateNotFound;
    return m_manager->UpdateDispatchGate(base) ? kGateOk : kGateNotOwner;
}

int HGateWorkThread::DeleteTransGate(const QString& tgPath)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (const int r = PathResultLocked(tgPath))
        return r;
    // Only a gate of this user loses its settings folder: a path the page
    // names may be anybody's folder.
    RealTimeGate registered;
    TGBase onDisk;
    const bool ours = m_manager->GetDispatchGateInfo(tgPath, registered) ||
                      DataManager::GetTGBaseInfo(tgPath, m_usrID, onDisk);
    m_manager->RemoveTGWatchQueue(tgPath);
    m_manager->RemoveTGChangedQueue(tgPath);
    m_manager->RemoveDispatchGate(tgPath);
    m_manager->DeleteTGRecord(tgPath);
    m_overlay->UnRegisterPath(tgPath);
    if (ours) {
        // A late line of the sync or send thread would make .tg again.
        CloseGateLog(tgPath);
        if (Lexists(GateConfigDir(tgPath)))
            removeDirAndSubDirs(GateConfigDir(tgPath));
    }
    return kGateOk;
}

int HGateWorkThread::MoveTransGate(const QString& tgPath, int operation)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (const int r = PathResultLocked(tgPath))
        return r;
    bool moved = false;
    switch (operation) {
    case 0:
        moved = m_manager->MoveDispatchGate2Up(tgPath);
        break;
    case 1:
        moved = m_manager->MoveDispatchGate2Down(tgPath);
        break;
    case 2:
        moved = m_manager->MoveDispatchGate2Begin(tgPath);
        break;
    case 3:
        moved = m_manager->MoveDispatchGate2End(tgPath);
        break;
    default:
        break;
    }
    return moved ? kGateOk : kGateRefused;
}

int HGateWorkThread::SetTransGateIndex(const QString& tgPath, int index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (const int r = PathResultLocked(tgPath))
        return r;
    return m_manager->SetDispatchGateIndex(tgPath, index) ? kGateOk : kGateRefused;
}

int HGateWorkThread::StartTransGate(const QString& tgPath)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (const int r = PathResultLocked(tgPath))
        return r;
    if (!m_manager->StartDispatchGate(tgPath))
        return kGateRefused;
    m_overlay->RegisterPath(tgPath);
    m_manager->AddWatchFile(tgPath);
    m_manager->AddChangedDir(tgPath);
    return kGateOk;
}

int HGateWorkThread::StopTransGate(const QString& tgPath)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (const int r = PathResultLocked(tgPath))
        return r;
    if (!m_manager->StopDispatchGate(tgPath))
        return kGateRefused;
    m_manager->RemoveTGWatchQueue(tgPath);
    m_manager->RemoveTGChangedQueue(tgPath);
    m_overlay->UnRegisterPath(tgPath);
    return kGateOk;
}
