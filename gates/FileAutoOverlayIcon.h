// The client's side of the overlay companion: a thread that owns a queue
// of overlay requests and sends them to the companion one by one, in the
// order they came, restarting the companion when it does not answer.
// Requests may come from any thread and never wait for the companion.
//
// The queue is bounded: once a restart brought no companion (or the queue
// is full) a newer request of a path takes the place of its older one
// still waiting (icons and registrations apart), at most kMaxQueuedRequests
// wait, and after kFailedStartsBeforeDropping restarts in a row that
// brought no companion, new requests are dropped until one gets through.
#pragma once

#include "CountingSemaphore.h"

#include "platform/cancel_signal.h"
#include "platform/overlay_port.h"

#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QThread>

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>

// One queued overlay request.
struct HMsg {
    quint32 type = 0;  // a vbplatform::OverlayRequestType
    QString path;  // gate folder, or a file or folder inside a gate
};

// Every wait of the sender; tests shorten them.
struct OverlayTimings {
    int receiveTimeoutMs = 100000;  // answer to a request
    int companionStartMs = 30000;   // a started companion to serve its socket
    int retryPauseMs = 3000;        // after a restart, before the next try
    // The quit request's answer is never used, so a hung companion may not
    // hold up a session close for the whole receive time-out.
    int quitReceiveTimeoutMs = 1000;
};

// How the companion program is started and, after the quit request, made
// to go. Empty members take the defaults below.
struct OverlayCompanionHooks {
    // Starts the companion detached: its pid, 0 when started without a
    // known pid, negative when it could not be started.
    std::function<qint64()> start;
    // Runs after every quit request with the pid of the companion this
    // process started last (-1 if none) and the quit request's result.
    std::function<void(qint64 startedPid, int quitResult)> quit;
};

class FileAutoOverlayIcon : public QThread {
    Q_OBJECT

public:
    // Starts the sending thread (the running flag is set before it starts,
    // so a stop that comes first is never undone). The companion is not
    // started here: the first request that finds none starts it.
    explicit FileAutoOverlayIcon(QObject* parent = nullptr, OverlayTimings timings = OverlayTimings(),
                                 OverlayCompanionHooks hooks = OverlayCompanionHooks());
    // Stops the thread and waits for it (a wait under way ends at once),
    // then sends the quit request; queued requests are never sent.
    ~FileAutoOverlayIcon() override;

    void RequestOverlay(unsigned int type, const QString& path);
    void RegisterPath(const QString& path);
    void UnRegisterPath(const QString& path);
    void OverlayFileWaitingIcon(const QString& path);
    void OverlayFileSendingIcon(const QString& path);
    void OverlayFileSuccessIcon(const QString& path);
    void OverlayFileStopIcon(const QString& path);

    // True when the companion confirmed a success request for the absolute
    // path of every entry (so true for an empty list).
    bool DirectoryIsSuccess(const QList<QFileInfo>& entries);

    static constexpr int kMaxQueuedRequests = 10000;
    static constexpr int kFailedStartsBeforeDropping = 3;
    // Requests waiting, the one being sent included.
    int QueuedRequests();

    // Ends the sending loop; waits under way end early. Final.
    void StopThread();

    // Sends one request and returns the companion's answer as a number;
    // -1 when it cannot be reached or does not answer in time (or cancel
    // fires), 1 for an answer without bytes. An answer of -2 is sent again
    // (new msgID) at most kInvalidParamResends times; then -2 is returned.
    static int SendMessage(const QString& path, int type, int receiveTimeoutMs = 100000,
                           const vbplatform::CancelSignal* cancel = nullptr);
    static constexpr int kInvalidParamResends = 3;

    // Quit request, then the quit hook.
    void StopOverlayIconProcess();
    // Stops the companion, starts it again and waits for it to serve; true
    // when it serves.
    bool StartOverlayIconProcess();

    // The default hooks: start the companion beside the client program
    // detached; after a quit request that got no answer, end the companion
    // this process started (by its pid, only while that pid still runs the
    // companion program).
    static qint64 StartCompanionDetached();
    static void EndStartedCompanion(qint64 startedPid, int quitResult);

    // Tests: closes the connection and sets the message counter back to 0,
    // as in a fresh process.
    static void ResetSenderForTests();

signals:
    void reqOverlayParentSuccessIcon(QString fileName);

protected:
    void run() override;

private:
    bool IsRunning();
    // Sleeps ms unless the thread is stopped first; false when stopped.
    bool PauseUnlessStopped(int ms);
    // Until the companion serves (true), the start time is up, the started
    // pid (when known) has ended, or the thread is stopped.
    bool WaitForCompanion(qint64 pid);
    void StopCompanion(const vbplatform::CancelSignal* cancel);
    void RemoveFrontLiveMsg();
    void ClearLiveMsg();
    // The front request got an answer; a restart brought up a companion
    // that serves, or not.
    void NoteAnswered();
    void NoteStarted(bool serving);

    // Requests of a path that replace each other: registrations (true) or
    // icons (false).
    using QueueKey = QPair<bool, QString>;
    static QueueKey KeyOf(const HMsg& msg);

    const OverlayTimings timings_;
    OverlayCompanionHooks hooks_;

    std::mutex stateMutex;
    std::condition_variable stateChanged;
    bool running = true;  // guarded by stateMutex
    vbplatform::CancelSignal stopSignal;

    // Guarded by liveMsgMutex: the queue, oldest first (the front is the
    // request being sent and is never replaced), the newest queued request
    // of each key, and the restarts since the last answer.
    std::mutex liveMsgMutex;
    std::list<HMsg> liveMsgs;
    QHash<QueueKey, std::list<HMsg>::iterator> newestOf;
    QSet<QString> successPaths;
    int failedStarts = 0;  // restarts in a row that brought no companion
    CountingSemaphore liveMsgCount;
};
