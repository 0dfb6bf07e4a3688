// The folder watcher of the transfer gates. Its notifications become
// entries of the registry's changed-file and changed-folder queues; it
// follows the registry's watched paths (req_AddWatchFiles and
// req_RemoveWatchFiles), and a rescan timer queues the folder of every
// started gate again, so that changes the watcher cannot see (sub-folders:
// inotify is not recursive; paths refused at the per-user watch limit) are
// still found.
//
// Threads: the object and its watcher live on the watch thread, which runs
// every slot. The rescan timer stays on the creating thread (the gate
// thread, which must run an event loop) and its timeout is delivered to the
// watch thread. Create and delete the object on the same thread.
#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <mutex>

class DataManager;
class QFileSystemWatcher;

class FileAutoWatch : public QObject {
    Q_OBJECT

public:
    static constexpr int kDefaultRescanMs = 10000;

    // No parent: the object moves itself to its own thread, which an
    // object with a parent cannot do.
    explicit FileAutoWatch(DataManager* manager, int rescanMs = kDefaultRescanMs);
    ~FileAutoWatch() override;
    FileAutoWatch(const FileAutoWatch&) = delete;
    FileAutoWatch& operator=(const FileAutoWatch&) = delete;

private slots:
    void onFileChanged(QString path);
    void onDirectoryChanged(QString path);
    void onAddWatchFiles(QStringList filelist);
    void onRemoveWatchFiles(QStringList filelist);
    void onAllTGPathChanged();

private:
    // On the watch thread as it starts and as it ends, so that the watcher
    // is made, used and deleted there only.
    void CreateWatcher();
    void ReleaseWatcher();
    void LogRefused(const QStringList& refused);

    // Neither the thread nor the timer is a child of this object: moving
    // the object to the thread would move them along.
    QThread m_thread;
    QFileSystemWatcher* m_watcher = nullptr;  // watch thread only
    DataManager* m_manager;
    QTimer m_rescan;                          // creating thread only
    QSet<QString> m_refused;                  // watch thread only: said once
    std::mutex m_endMutex;                    // orders the watch thread's end before the teardown
};
