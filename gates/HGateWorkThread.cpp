#include "HGateWorkThread.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHash>
#include <QPair>
#include <QSet>
#include <QSysInfo>

#include <chrono>
#include <utility>

#include "DataManager.h"
#include "GateFileOps.h"
#include "GateFiles.h"
#include "GateRecords.h"
#include "HalvoCoreSendLink.h"
#include "TGFileDao.h"
#include "core/halvo_core.h"

HGateWorkThread::HGateWorkThread(HalvoCore* core, GateWorkOptions options)
    : m_core(core), m_options(std::move(options))
{
    ConnectCore();
    moveToThread(&m_thread);
    m_thread.start();
}

HGateWorkThread::~HGateWorkThread()
{
    if (m_core != nullptr)
        disconnect(m_core, nullptr, this, nullptr);
    m_core = nullptr;
    // The machinery was made on the gate thread (the rescan timer lives
    // there), so it goes there too; work already queued runs first.
    auto teardown = [this] {
        RunQueuedUploadEvents();
        std::lock_guard<std::mutex> lock(m_mutex);
        CloseData();
    };
    if (m_thread.isRunning() && QThread::currentThread() != &m_thread)
        QMetaObject::invokeMethod(this, teardown, Qt::BlockingQueuedConnection);
    else
        teardown();
    m_thread.quit();
    m_thread.wait();
}

void HGateWorkThread::ConnectCore()
{
    if (m_core == nullptr)
        return;
    // The session signals are counted on the thread that emits them, so
    // that WaitSessionWork sees a build or teardown before it has begun.
    connect(
        m_core, &HalvoCore::sig_usrActiveApp, this,
        [this](QString usrID) { PostSessionWork([this, usrID] { on_usrActiveApp(usrID); }); },
        Qt::DirectConnection);
    connect(
        m_core, &HalvoCore::sig_usrCloseActiveApp, this,
        [this](QString usrID) { PostSessionWork([this, usrID] { on_usrCloseActiveApp(usrID); }); },
        Qt::DirectConnection);
    connect(m_core, &HalvoCore::sig_tgFile_uploadStart, this, &HGateWorkThread::on_tgFile_uploadStart);
    connect(m_core, &HalvoCore::sig_tgFile_uploadInterrupt, this, &HGateWorkThread::on_tgFile_uploadStop);
    connect(m_core, &HalvoCore::sig_tgFile_uploadFinish, this, &HGateWorkThread::on_tgFile_uploadFinish);
}

void HGateWorkThread::PostSessionWork(std::function<void()> work)
{
    {
        std::lock_guard<std::mutex> lock(m_pendingMutex);
        ++m_pending;
    }
    QMetaObject::invokeMethod(
        this,
        [this, work] {
            work();
            SessionWorkDone();
        },
        Qt::QueuedConnection);
}

void HGateWorkThread::SessionWorkDone()
{
    std::lock_guard<std::mutex> lock(m_pendingMutex);
    --m_pending;
    m_pendingDone.notify_all();
}

bool HGateWorkThread::WaitSessionWork(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_pendingMutex);
    return m_pendingDone.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_pending == 0; });
}

bool HGateWorkThread::IsActive()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_active;
}

bool HGateWorkThread::IsOverlayActive()
{
    return OverlayActiveFor(QSysInfo::productType(), QSysInfo::productVersion());
}

bool HGateWorkThread::OverlayActiveFor(const QString& productType, const QString& productVersion)
{
    // toDouble gives 0 for a text that is not a number.
    return productType == QLatin1String("osx") && productVersion.toDouble() >= 10.1;
}

GateFileOps& HGateWorkThread::Ops() const
{
    return m_options.fileOps != nullptr ? *m_options.fileOps : GateFileOps::Real();
}

void HGateWorkThread::on_usrActiveApp(QString usrID)
{
    // With the old machinery (an activation without a close), or held.
    RunQueuedUploadEvents();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_usrID = usrID;
        m_active = true;
        BuildLocked(usrID);
    }
    // As the events themselves would have run: on the gate thread, without
    // the mutex.
    ReplayHeldEvents(usrID);
}

void HGateWorkThread::ReplayHeldEvents(const QString& usrID)
{
    QList<HeldEvent> held;
    held.swap(m_heldEvents);
    const bool sameUser = usrID == m_closedUsrID;
    m_closedUsrID.clear();
    if (!sameUser)
        return;  // another user's gates: none of these rows are there
    RunUploadEvents(held);
}

void HGateWorkThread::BuildLocked(const QString& usrID)
{
    // A new activation without a close: nothing of the old session stays.
    if (m_manager != nullptr)
        CloseData();

    m_overlay = new FileAutoOverlayIcon(nullptr, m_options.overlayTimings, m_options.overlayHooks);
    m_manager = new DataManager(m_core);
    QList<TGRecord*> records;
    QList<TGFile*> rows;
    m_manager->LoadUsrTGData(usrID, records, rows);
    std::shared_ptr<AutoSendCoreLink> link = m_options.sendLink ? m_options.sendLink(m_manager)
                                                                : std::make_shared<HalvoCoreSendLink>(m_core);
    m_send = new FileAutoSend(m_manager, std::move(link), m_options.sendTiming);
    m_sync = new FileAutoSync(m_manager, nullptr, m_options.syncCycleMs);
    m_watch = new FileAutoWatch(m_manager, m_options.rescanMs);
    connect(m_overlay, &FileAutoOverlayIcon::reqOverlayParentSuccessIcon, this, &HGateWorkThread::onUpdateParentIcon);

    // Only gates the registry loaded: the records also hold the skipped ones.
    QList<QString> started;
    QSet<QString> startedSet;
    for (const TGRecord* r : records) {
        RealTimeGate gate;
        if (r->enable == 0 || startedSet.contains(r->tgPath) || !m_manager->GetDispatchGateInfo(r->tgPath, gate))
            continue;
        started.append(r->tgPath);
        startedSet.insert(r->tgPath);
        m_overlay->RegisterPath(r->tgPath);
    }
    DeleteRecords(records);
    for (const TGFile* row : rows) {
        if (startedSet.contains(row->tgPath))
            SetIcon(row->tgfpath_Abs, row->tgfstate);
    }
    DeleteRecords(rows);
    // Entries that came while no session was active are found and sent.
    m_manager->AddWatchFiles(started);
    m_manager->AddChangedDirs(started);
}

void HGateWorkThread::on_usrCloseActiveApp(QString)
{
    RunQueuedUploadEvents();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_active = false;
    CloseData();
    // The events of this close are held for the user's next session.
    m_heldEvents.clear();
    m_closedUsrID = m_usrID;
}

void HGateWorkThread::CloseData()
{
    if (m_manager != nullptr && m_overlay != nullptr) {
        disconnect(m_overlay, &FileAutoOverlayIcon::reqOverlayParentSuccessIcon, this,
                   &HGateWorkThread::onUpdateParentIcon);
        for (const QString& path : m_manager->GetTGPaths())
            m_overlay->UnRegisterPath(path);
    }
    // Detection first, so nothing new is queued while the sender ends its
    // pass (a core call under way finishes first).
    delete m_watch;
    m_watch = nullptr;
    delete m_sync;
    m_sync = nullptr;
    delete m_send;
    m_send = nullptr;
    delete m_manager;
    m_manager = nullptr;
    delete m_overlay;
    m_overlay = nullptr;
    // Folders reported to the overlay sender that went.
    m_parentFolders.clear();
    m_parentGate.clear();
}

void HGateWorkThread::SetIcon(const QString& path, qint32 state)
{
    if (m_overlay == nullptr)
        return;
    switch (state) {
    case TG_FILE_WAITING:
        m_overlay->OverlayFileWaitingIcon(path);
        break;
    case TG_FILE_SENDING:
        m_overlay->OverlayFileSendingIcon(path);
        break;
    case TG_FILE_SUCCESS:
        m_overlay->OverlayFileSuccessIcon(path);
        break;
    case TG_FILE_STOP:
        m_overlay->OverlayFileStopIcon(path);
        break;
    default:
        break;
    }
}

void HGateWorkThread::on_tgFile_uploadStart(QString tgPath, QString fileID)
{
    QueueUploadEvent(UploadEvent::Start, tgPath, fileID);
}

void HGateWorkThread::on_tgFile_uploadStop(QString tgPath, QString fileID)
{
    QueueUploadEvent(UploadEvent::Stop, tgPath, fileID);
}

void HGateWorkThread::on_tgFile_uploadFinish(QString tgPath, QString fileID)
{
    QueueUploadEvent(UploadEvent::Finish, tgPath, fileID);
}

void HGateWorkThread::QueueUploadEvent(UploadEvent kind, const QString& tgPath, const QString& fileID)
{
    m_queuedEvents.append(HeldEvent{kind, tgPath, fileID});
    // The first event since the last run posts the next one; the events
    // that come before it runs join it.
    if (m_queuedEvents.size() == 1)
        QMetaObject::invokeMethod(this, [this] { RunQueuedUploadEvents(); }, Qt::QueuedConnection);
}

void HGateWorkThread::RunQueuedUploadEvents()
{
    QList<HeldEvent> events;
    events.swap(m_queuedEvents);
    if (events.isEmpty())
        return;
    if (m_manager != nullptr) {
        RunUploadEvents(events);
        return;
    }
    // No session: kept for this user's next one; dropped before the first.
    if (!m_closedUsrID.isEmpty())
        m_heldEvents.append(events.mid(0, qMax(0, kMaxHeldEvents - m_heldEvents.size())));
}

// One batch of upload events. The rows are read once and then follow the
// events in memory; their writes are committed after the batch's file
// operations, so a crash before the commit leaves the rows as they were
// (a moved file keeps a row that names it, a file not moved yet stays in
// the gate) and never moves or removes a file whose upload did not finish.
struct HGateWorkThread::UploadBatch {
    QHash<QPair<QString, QString>, QList<TGFile>> rows;  // by gate and fileID
    QStringList gates;                                   // in order of first write
    QHash<QString, QList<TGFileWrite>> writes;           // by gate, in order
    QStringList rescans;
    bool wakeSender = false;

    void Write(const QString& tgPath, TGFileWrite::Kind kind, const TGFile& row)
    {
        auto it = writes.find(tgPath);
        if (it == writes.end()) {
            gates.append(tgPath);
            it = writes.insert(tgPath, {});
        }
        it->append(TGFileWrite{kind, row});
    }
};

void HGateWorkThread::RunUploadEvents(const QList<HeldEvent>& events)
{
    UploadBatch batch;
    for (const HeldEvent& e : events)
        RunUploadEvent(batch, e);
    for (const QString& gate : qAsConst(batch.gates))
        m_manager->WriteLocalTGFiles(gate, batch.writes.value(gate));
    // Only now can the scan find a changed file, whose row is gone.
    for (const QString& gate : qAsConst(batch.rescans))
        m_manager->AddChangedDir(gate);
    if (batch.wakeSender)
        emit m_manager->req_autoSendNextPackage();
}

void HGateWorkThread::RunUploadEvent(UploadBatch& batch, const HeldEvent& e)
{
    const auto key = qMakePair(e.tgPath, e.fileID);
    auto found = batch.rows.find(key);
    if (found == batch.rows.end()) {
        QList<TGFile*> stored;
        m_manager->SearchLocalTGFile(e.tgPath, e.fileID, &stored);
        QList<TGFile> copies;
        for (const TGFile* row : qAsConst(stored))
            copies.append(*row);
        DeleteRecords(stored);
        found = batch.rows.insert(key, copies);
    }
    QList<TGFile>& rows = found.value();
    const qint32 state = e.kind == UploadEvent::Start  ? TG_FILE_SENDING
                         : e.kind == UploadEvent::Stop ? TG_FILE_STOP
                                                       : TG_FILE_SUCCESS;
    for (TGFile& row : rows) {
        row.tgfstate = state;
        SetIcon(row.tgfpath_Abs, state);
        batch.Write(e.tgPath, TGFileWrite::Update, row);
    }
    if (e.kind == UploadEvent::Start)
        return;
    // The sender is asked for the next package also when no row was found.
    batch.wakeSender = true;
    if (e.kind != UploadEvent::Finish)
        return;
    const quint8 option = m_manager->FindTGUploadedOption(e.tgPath);
    for (auto it = rows.begin(); it != rows.end();) {
        const RowAfterUpload after = DisposeUploaded(option, *it);
        if (after == RowAfterUpload::Keep) {
            ++it;
            continue;
        }
        batch.Write(e.tgPath, TGFileWrite::Delete, *it);
        if (after == RowAfterUpload::DeleteAndRescan && !batch.rescans.contains(QDir::cleanPath(it->tgPath)))
            batch.rescans.append(QDir::cleanPath(it->tgPath));
        it = rows.erase(it);
    }
}

void HGateWorkThread::onUpdateParentIcon(QString fileName)
{
    if (m_manager == nullptr || m_overlay == nullptr)
        return;
    const QString file = QDir::cleanPath(fileName);
    const QString gate = m_manager->FindTGPath(file);
    const QString folder = QFileInfo(file).path();
    // The climb ends with the gate folder: its parent is no gate's.
    if (gate.isEmpty() || file == gate || !PathIsInGate(folder, gate) || m_parentGate.contains(folder))
        return;
    m_parentFolders.append(folder);
    m_parentGate.insert(folder, gate);
    if (m_parentFolders.size() == 1)
        QMetaObject::invokeMethod(this, [this] { CheckParentFolders(); }, Qt::QueuedConnection);
}

void HGateWorkThread::CheckParentFolders()
{
    const QStringList folders = std::exchange(m_parentFolders, QStringList());
    const QHash<QString, QString> gates = std::exchange(m_parentGate, QHash<QString, QString>());
    if (m_manager == nullptr || m_overlay == nullptr)
        return;
    for (const QString& folder : folders) {
        bool showHidden = false;
        if (!QFileInfo(folder).isDir() || !m_manager->FindTGOption(gates.value(folder), nullptr, nullptr, &showHidden))
            continue;
        if (FolderIsSuccess(folder, showHidden))
            m_overlay->OverlayFileSuccessIcon(folder);
    }
}

bool HGateWorkThread::FolderIsSuccess(const QString& folder, bool showHidden) const
{
    QDir::Filters filters = QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks;
    if (showHidden)
        filters |= QDir::Hidden;
    // Whether all are done does not depend on their order: unsorted, and
    // looked at in small groups, so an unfinished entry ends the look.
    constexpr int kGroup = 64;
    QList<QFileInfo> group;
    QDirIterator it(folder, filters);
    while (it.hasNext()) {
        it.next();
        group.append(it.fileInfo());
        if (group.size() == kGroup) {
            if (!m_overlay->DirectoryIsSuccess(group))
                return false;
            group.clear();
        }
    }
    return m_overlay->DirectoryIsSuccess(group);
}
