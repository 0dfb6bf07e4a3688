#include "HGateWorkThread.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QSysInfo>

#include <chrono>

#include "DataManager.h"
#include "GateFileOps.h"
#include "GateFiles.h"
#include "GateRecords.h"
#include "HalvoCoreSendLink.h"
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

bool HGateWorkThread::HoldWithoutSession(UploadEvent kind, const QString& tgPath, const QString& fileID)
{
    if (m_manager != nullptr)
        return false;
    if (!m_closedUsrID.isEmpty() && m_heldEvents.size() < kMaxHeldEvents)
        m_heldEvents.append(HeldEvent{kind, tgPath, fileID});
    return true;
}

void HGateWorkThread::ReplayHeldEvents(const QString& usrID)
{
    QList<HeldEvent> held;
    held.swap(m_heldEvents);
    const bool sameUser = usrID == m_closedUsrID;
    m_closedUsrID.clear();
    if (!sameUser)
        return;  // another user's gates: none of these rows are there
    for (const HeldEvent& e : qAsConst(held)) {
        switch (e.kind) {
        case UploadEvent::Start:
            on_tgFile_uploadStart(e.tgPath, e.fileID);
            break;
        case UploadEvent::Stop:
            on_tgFile_uploadStop(e.tgPath, e.fileID);
            break;
        case UploadEvent::Finish:
            on_tgFile_uploadFinish(e.tgPath, e.fileID);
            break;
        }
    }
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

void HGateWorkThread::MarkRows(const QString& tgPath, const QString& fileID, qint32 state, QList<TGFile*>* keep)
{
    QList<TGFile*> rows;
    m_manager->SearchLocalTGFile(tgPath, fileID, &rows);
    for (TGFile* row : rows) {
        row->tgfstate = state;
        SetIcon(row->tgfpath_Abs, state);
    }
    if (!rows.isEmpty())
        m_manager->UpdateLocalTGFile(tgPath, &rows);
    if (keep != nullptr)
        keep->append(rows);
    else
        DeleteRecords(rows);
}

void HGateWorkThread::on_tgFile_uploadStart(QString tgPath, QString fileID)
{
    if (HoldWithoutSession(UploadEvent::Start, tgPath, fileID))
        return;
    MarkRows(tgPath, fileID, TG_FILE_SENDING, nullptr);
}

void HGateWorkThread::on_tgFile_uploadStop(QString tgPath, QString fileID)
{
    if (HoldWithoutSession(UploadEvent::Stop, tgPath, fileID))
        return;
    MarkRows(tgPath, fileID, TG_FILE_STOP, nullptr);
    emit m_manager->req_autoSendNextPackage();
}

void HGateWorkThread::on_tgFile_uploadFinish(QString tgPath, QString fileID)
{
    if (HoldWithoutSession(UploadEvent::Finish, tgPath, fileID))
        return;
    QList<TGFile*> rows;
    MarkRows(tgPath, fileID, TG_FILE_SUCCESS, &rows);
    const quint8 option = m_manager->FindTGUploadedOption(tgPath);
    for (const TGFile* row : rows)
        DisposeUploaded(option, *row);
    DeleteRecords(rows);
    emit m_manager->req_autoSendNextPackage();
}

void HGateWorkThread::onUpdateParentIcon(QString fileName)
{
    if (m_manager == nullptr || m_overlay == nullptr)
        return;
    const QString file = QDir::cleanPath(fileName);
    const QString gate = m_manager->FindTGPath(file);
    const QString folder = QFileInfo(file).path();
    // The climb ends with the gate folder: its parent is no gate's.
    if (gate.isEmpty() || file == gate || !PathIsInGate(folder, gate) || !QFileInfo(folder).isDir())
        return;
    int sortType = 0;
    int depth = 0;
    bool showHidden = false;
    if (!m_manager->FindTGOptionFromFile(file, &sortType, &depth, &showHidden))
        return;
    QDir::Filters filters = QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks;
    if (showHidden)
        filters |= QDir::Hidden;
    if (m_overlay->DirectoryIsSuccess(QDir(folder).entryInfoList(filters, SortFlagsFor(sortType))))
        m_overlay->OverlayFileSuccessIcon(folder);
}
