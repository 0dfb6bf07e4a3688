// Snapshots of each scheduler's live task list, refreshed on the cache's own
// thread, so the web page's frequent reads never wait on a scheduler or the
// transfer library. Between refreshes task events patch the copies.
//
// Lock order: update mutex, then (inside the refresh) the scheduler's queue
// mutex, then one list mutex. A list mutex is held alone.
#pragma once

#include <QList>
#include <mutex>
#include <QObject>
#include <QThread>

#include "DispatchRecords.h"

class HalvoDispatch;
class QTimer;

class HalvoCache : public QObject {
    Q_OBJECT
public:
    static constexpr int kRefreshMs = 2000;

    explicit HalvoCache(QObject* parent = nullptr, int refreshMs = kRefreshMs);
    ~HalvoCache() override;

    // Starts refreshing from these schedulers and fills both lists at once.
    void StartUpdate(HalvoDispatch* upload, HalvoDispatch* download);
    // Stops refreshing and empties both lists; waits for a refresh in
    // progress, so the schedulers may be deleted once it returns.
    void StopUpdate();
    bool IsNeedUpdate();

    int GetUnfinishedUploadTaskList(QList<RealTimeTask>& list);
    int GetUnfinishedDownloadTaskList(QList<RealTimeTask>& list);
    int GetUploadingTaskList(QList<RealTimeTask>& list);
    int GetDownloadingTaskList(QList<RealTimeTask>& list);
    int GetUploadTask(QString const& taskId, RealTimeTask& task);
    int GetDownloadTask(QString const& taskId, RealTimeTask& task);
    int NewUploadTask(RealTimeTask const& task);
    int NewDownloadTask(RealTimeTask const& task);
    int RemoveUploadTask(QString const& taskId);
    int RemoveDownloadTask(QString const& taskId);
    int SetUploadTaskState(QString const& taskId, int state, int error);
    int SetDownloadTaskState(QString const& taskId, int state, int error);
    int SetDownloadTaskNoDownloadable(QString const& taskId);

public slots:
    void onUpdateUploadTaskCache();
    void onUpdateDownloadTaskCache();

private:
    struct CachedList {
        std::mutex mutex;
        QList<RealTimeTask> tasks;
    };
    void Refresh(int direction);
    CachedList& ListOf(int direction) { return direction == 0 ? m_upload : m_download; }

    static int CopyAll(CachedList& l, QList<RealTimeTask>& out);
    static int AppendTransferring(CachedList& l, QList<RealTimeTask>& out);
    static int FindTask(CachedList& l, QString const& taskId, RealTimeTask& task);
    static int AddTask(CachedList& l, RealTimeTask const& task);
    static int RemoveTask(CachedList& l, QString const& taskId);
    static int SetState(CachedList& l, QString const& taskId, int state, int error);

    QThread m_thread;
    QTimer* m_uploadTimer = nullptr;
    QTimer* m_downloadTimer = nullptr;

    std::mutex m_updateMutex;
    bool m_update = false;
    HalvoDispatch* m_uploadDispatch = nullptr;
    HalvoDispatch* m_downloadDispatch = nullptr;

    CachedList m_upload;
    CachedList m_download;
};
