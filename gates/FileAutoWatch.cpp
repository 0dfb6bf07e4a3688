/*
 * Feeds the registry's changed queues from a file system watcher that lives on its own thread.
 * Watch requests from the registry and ticks of the rescan timer arrive there as queued slot
 * calls; the slots hand the paths to the registry or to the watcher and do no reconciling
 * themselves. The watcher exists from the thread's start to its end, so the slots that use it
 * check the pointer first.
 */
#include "FileAutoWatch.h"

#include <QDebug>
#include <QFileSystemWatcher>

#include "DataManager.h"
#include "GateLog.h"

FileAutoWatch::FileAutoWatch(DataManager* manager, int rescanMs) : m_manager(manager)
{
    // Direct, so that the watcher is made on the watch thread before its event loop delivers the
    // first queued request.
    connect(&m_thread, &QThread::started, this, &FileAutoWatch::CreateWatcher, Qt::DirectConnection);
    // The event loop has ended when finished is emitted, so a queued call would come too late; a
    // direct one still runs, on the watch thread.
    connect(&m_thread, &QThread::finished, this, &FileAutoWatch::ReleaseWatcher, Qt::DirectConnection);
    // Queued: the registry emits these under its watched-path mutex.
    connect(m_manager, &DataManager::req_AddWatchFiles, this, &FileAutoWatch::onAddWatchFiles, Qt::QueuedConnection);
    connect(m_manager, &DataManager::req_RemoveWatchFiles, this, &FileAutoWatch::onRemoveWatchFiles,
            Qt::QueuedConnection);
    m_rescan.setInterval(rescanMs);
    connect(&m_rescan, &QTimer::timeout, this, &FileAutoWatch::onAllTGPathChanged, Qt::QueuedConnection);
    moveToThread(&m_thread);
    m_thread.start();
    m_rescan.start();
}

FileAutoWatch::~FileAutoWatch()
{
    // Stopped here because a QTimer has to be stopped on the thread it lives on.
    m_rescan.stop();
    disconnect(m_manager, nullptr, this, nullptr);
    disconnect(&m_rescan, nullptr, this, nullptr);
    // A quit before the thread's event loop has begun ends it as it begins.
    m_thread.quit();
    m_thread.wait();
    std::lock_guard<std::mutex> lock(m_endMutex);
}

void FileAutoWatch::CreateWatcher()
{
    m_watcher = new QFileSystemWatcher(this);
    connect(m_watcher, &QFileSystemWatcher::fileChanged, this, &FileAutoWatch::onFileChanged);
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, &FileAutoWatch::onDirectoryChanged);
}

void FileAutoWatch::ReleaseWatcher()
{
    std::lock_guard<std::mutex> lock(m_endMutex);
    delete m_watcher;
    m_watcher = nullptr;
    m_refused.clear();
}

void FileAutoWatch::onFileChanged(QString path)
{
    m_manager->AddChangedFile(path);
}

void FileAutoWatch::onDirectoryChanged(QString path)
{
    m_manager->AddChangedDir(path);
}

void FileAutoWatch::onAddWatchFiles(QStringList filelist)
{
    if (m_watcher == nullptr || filelist.isEmpty())
        return;
    const QStringList refused = m_watcher->addPaths(filelist);
    if (!refused.isEmpty())
        LogRefused(refused);
}

void FileAutoWatch::LogRefused(const QStringList& refused)
{
    // The watcher also answers paths it watches already; those are fine.
    const QStringList files = m_watcher->files();
    const QStringList dirs = m_watcher->directories();
    const QSet<QString> watched = QSet<QString>(files.begin(), files.end()) + QSet<QString>(dirs.begin(), dirs.end());
    for (const QString& p : refused) {
        if (watched.contains(p) || m_refused.contains(p))
            continue;
        // Remembered so that a refused path is logged once, until onRemoveWatchFiles forgets it
        // and a later refusal is worth a line again.
        m_refused.insert(p);
        const QString tgPath = m_manager->FindTGPath(p);
        qWarning().noquote() << "[FileAutoWatch] cannot watch" << p;
        if (!tgPath.isEmpty())
            LogError(tgPath, QStringLiteral("[FileAutoWatch] cannot watch ") + p +
                                 QStringLiteral("; its changes are found by the rescan"));
    }
}

void FileAutoWatch::onRemoveWatchFiles(QStringList filelist)
{
    qDebug() << "onRemoveWatchFiles" << filelist;
    if (m_watcher == nullptr || filelist.isEmpty())
        return;
    m_watcher->removePaths(filelist);
    for (const QString& p : qAsConst(filelist))
        m_refused.remove(p);
}

void FileAutoWatch::onAllTGPathChanged()
{
    const QStringList paths = m_manager->GetTGPaths();
    if (!paths.isEmpty())
        m_manager->AddChangedDirs(paths);
}
