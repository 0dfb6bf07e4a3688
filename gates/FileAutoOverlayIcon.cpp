/*
 * Queues overlay requests from any thread and delivers them to a companion process from one worker
 * thread. RequestOverlay appends an entry and releases a semaphore permit; run() waits for a
 * permit, sends a copy of the front entry and removes it once an answer came. A result of -1
 * leaves the entry in front, restarts the companion and gives the permit back for another try.
 * Queue, success paths and failure count share liveMsgMutex, while the connection, message counter
 * and companion pid are process-wide under a mutex of their own. Stopping must clear the running
 * flag before it wakes the waits.
 */
#include "FileAutoOverlayIcon.h"

#include "OverlayWire.h"

#include "platform/message_port.h"
#include "platform/overlay_icons.h"
#include "platform/overlay_port.h"

#include <QDebug>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <memory>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vbplatform;

namespace {

// The connection to the companion and the request counter belong to the
// process, as the companion does; one sender uses them at a time.
struct SenderState {
    std::mutex mutex;
    std::unique_ptr<vbplatform::MessagePort> port;  // guarded by mutex
    quint32 msgCounter = 0;                          // guarded by mutex
    qint64 startedPid = -1;                          // guarded by mutex
};

SenderState& Sender()
{
    static SenderState state;
    return state;
}

// How often the start wait looks whether the companion serves yet.
constexpr int kStartProbeMs = 10;

// True when pid runs no more: gone, or a zombie nobody has reaped yet (a
// detached program's parent is init, which may reap late).
bool ProcessHasEnded(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    // The program name stands in parentheses and may itself contain spaces or a ")", so the last
    // one is searched. In "42 (a) b) Z 1" the state letter Z is two characters after it.
    const int close = line.lastIndexOf(')');
    if (close < 0 || close + 2 >= line.size())
        return false;
    const char state = line.at(close + 2);
    return state == 'Z' || state == 'X';
}

}  // namespace

FileAutoOverlayIcon::FileAutoOverlayIcon(QObject* parent, OverlayTimings timings, OverlayCompanionHooks hooks)
    : QThread(parent), timings_(timings), hooks_(std::move(hooks))
{
    if (!hooks_.start)
        hooks_.start = &FileAutoOverlayIcon::StartCompanionDetached;
    if (!hooks_.quit)
        hooks_.quit = &FileAutoOverlayIcon::EndStartedCompanion;
    // Started last, because the thread may call the hooks filled in above.
    start();
}

FileAutoOverlayIcon::~FileAutoOverlayIcon()
{
    // The order matters: once the thread has ended, nothing can restart the companion after the
    // quit request. The final clear takes requests that were queued after the loop had already
    // emptied the list.
    StopThread();
    wait();
    StopOverlayIconProcess();
    ClearLiveMsg();
}

FileAutoOverlayIcon::QueueKey FileAutoOverlayIcon::KeyOf(const HMsg& msg)
{
    // Registering and unregistering a folder share a key, so the later one can replace the
    // earlier. An icon request for the same folder has another key and leaves the registration
    // alone.
    return {msg.type == kOverlayRegister || msg.type == kOverlayUnregister, msg.path};
}

void FileAutoOverlayIcon::RequestOverlay(unsigned int type, const QString& path)
{
    const HMsg msg{type, path};
    {
        std::lock_guard<std::mutex> lock(liveMsgMutex);
        // No companion could be started: nothing would ever take these.
        if (failedStarts >= kFailedStartsBeforeDropping)
            return;
        const QueueKey key = KeyOf(msg);
        const bool full = liveMsgs.size() >= size_t(kMaxQueuedRequests);
        // While a companion is being started everything waits for it; once
        // a start brought none, the queue only keeps what is still news.
        if (failedStarts > 0 || full) {
            // Only the newest state of a path matters to the companion; the
            // older request waiting gives its place to this one.
            const auto it = newestOf.constFind(key);
            // The front is excluded because run() may be sending a copy of it and then removes it,
            // which would lose a state written into it. With A in front and B waiting after a
            // failed start, a new B overwrites the old B in its place, while a new A is appended.
            if (it != newestOf.constEnd() && it.value() != liveMsgs.begin()) {
                *it.value() = msg;
                return;
            }
        }
        if (full)
            return;
        liveMsgs.push_back(msg);
        // List iterators stay valid while other entries are added or removed, so the hash can keep
        // them until their own entry goes.
        newestOf.insert(key, std::prev(liveMsgs.end()));
    }
    // One permit per appended entry; a replaced request returns earlier because its entry already
    // has one.
    liveMsgCount.Release();
}

int FileAutoOverlayIcon::QueuedRequests()
{
    std::lock_guard<std::mutex> lock(liveMsgMutex);
    return static_cast<int>(liveMsgs.size());
}

void FileAutoOverlayIcon::NoteAnswered()
{
    std::lock_guard<std::mutex> lock(liveMsgMutex);
    failedStarts = 0;
}

void FileAutoOverlayIcon::NoteStarted(bool serving)
{
    std::lock_guard<std::mutex> lock(liveMsgMutex);
    failedStarts = serving ? 0 : failedStarts + 1;
}

void FileAutoOverlayIcon::RegisterPath(const QString& path) { RequestOverlay(kOverlayRegister, path); }
void FileAutoOverlayIcon::UnRegisterPath(const QString& path) { RequestOverlay(kOverlayUnregister, path); }
void FileAutoOverlayIcon::OverlayFileWaitingIcon(const QString& path) { RequestOverlay(kOverlayWaiting, path); }
void FileAutoOverlayIcon::OverlayFileSendingIcon(const QString& path) { RequestOverlay(kOverlaySending, path); }
void FileAutoOverlayIcon::OverlayFileSuccessIcon(const QString& path) { RequestOverlay(kOverlaySuccess, path); }
void FileAutoOverlayIcon::OverlayFileStopIcon(const QString& path) { RequestOverlay(kOverlayStop, path); }

bool FileAutoOverlayIcon::DirectoryIsSuccess(const QList<QFileInfo>& entries)
{
    std::lock_guard<std::mutex> lock(liveMsgMutex);
    for (const QFileInfo& entry : entries) {
        if (!successPaths.contains(entry.absoluteFilePath()))
            return false;
    }
    return true;
}

void FileAutoOverlayIcon::StopThread()
{
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (!running)
            return;
        running = false;
    }
    stateChanged.notify_all();
    // The three wake-ups match the three places the thread can block: a pause, a send in progress
    // and the wait for the next request. The flag is already false here, so whichever wait ends
    // finds the stop.
    stopSignal.Cancel();
    liveMsgCount.Release();
}

bool FileAutoOverlayIcon::IsRunning()
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return running;
}

bool FileAutoOverlayIcon::PauseUnlessStopped(int ms)
{
    std::unique_lock<std::mutex> lock(stateMutex);
    stateChanged.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms), [this] { return !running; });
    return running;
}

int FileAutoOverlayIcon::SendMessage(const QString& path, int type, int receiveTimeoutMs,
                                     const vbplatform::CancelSignal* cancel)
{
    SenderState& sender = Sender();
    // Held through the whole exchange, including the wait for the answer, so other senders in the
    // process queue up behind it. Code that holds this mutex must not call SendMessage.
    std::lock_guard<std::mutex> lock(sender.mutex);
    const QString sentPath = path.isEmpty() ? QStringLiteral("  ") : path;
    for (int resends = 0;; ++resends) {
        if (sender.port == nullptr || !sender.port->IsValid()) {
            sender.port = vbplatform::MessagePort::Connect(vbplatform::kOverlayPortName);
            if (sender.port == nullptr)
                return -1;
        }
        const QByteArray json = OverlayRequestJson(sender.msgCounter, sentPath, static_cast<quint32>(type));
        // The counter also advances for a resend. The first request of a process carries msgID 0
        // in its JSON and id 1 on the port.
        ++sender.msgCounter;
        // The port's message id runs one ahead of the JSON's msgID.
        const auto portId = static_cast<int32_t>(sender.msgCounter);
        std::string reply;
        const vbplatform::MessagePort::Reply r =
            sender.port->Send(portId, json.toStdString(), 0, receiveTimeoutMs, &reply, cancel);
        if (r == vbplatform::MessagePort::Reply::None) {
            // The connection is dropped after a missing answer, so the next request connects anew.
            sender.port.reset();
            return -1;
        }
        if (r == vbplatform::MessagePort::Reply::Empty)
            return 1;
        const int answer = ParseReplyNumber(reply);
        if (answer != -2)
            return answer;
        qDebug() << "OVERLAYE_INVALID_PARAM";
        // Tested before resends is incremented: with a limit of 3 the request goes out at most
        // four times.
        if (resends == kInvalidParamResends)
            return answer;
    }
}

void FileAutoOverlayIcon::StopCompanion(const vbplatform::CancelSignal* cancel)
{
    const int result = SendMessage(QString(), kOverlayQuit,
                                   std::min(timings_.quitReceiveTimeoutMs, timings_.receiveTimeoutMs), cancel);
    qint64 pid;
    {
        // Taken only after SendMessage has returned, as that call locks the same mutex.
        std::lock_guard<std::mutex> lock(Sender().mutex);
        pid = Sender().startedPid;
    }
    hooks_.quit(pid, result);
}

void FileAutoOverlayIcon::StopOverlayIconProcess()
{
    // No cancel signal here: the destructor has already fired stopSignal, which would cut the quit
    // request short.
    StopCompanion(nullptr);
}

bool FileAutoOverlayIcon::StartOverlayIconProcess()
{
    StopCompanion(&stopSignal);
    // A stop may have ended the quit request early; a new companion must not be started then.
    if (!IsRunning())
        return false;
    const qint64 pid = hooks_.start();
    if (pid > 0) {
        std::lock_guard<std::mutex> lock(Sender().mutex);
        Sender().startedPid = pid;
    }
    // A pid of 0 means started with unknown pid and is still waited for; only a negative one
    // counts as a failed start.
    return pid >= 0 && WaitForCompanion(pid);
}

bool FileAutoOverlayIcon::WaitForCompanion(qint64 pid)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timings_.companionStartMs);
    for (;;) {
        if (auto port = vbplatform::MessagePort::Connect(vbplatform::kOverlayPortName)) {
            // Kept as the connection for the next request.
            std::lock_guard<std::mutex> lock(Sender().mutex);
            Sender().port = std::move(port);
            return true;
        }
        // A companion that has already ended (it could not serve) is not
        // waited for.
        if (pid > 0 && ProcessHasEnded(pid))
            return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        // The connection is tried before the time is checked, so even a start time of 0 gets one
        // attempt. With 4 ms left the pause is 4 ms, not the full probe interval.
        if (left <= 0 || !PauseUnlessStopped(static_cast<int>(std::min<long long>(left, kStartProbeMs))))
            return false;
    }
}

qint64 FileAutoOverlayIcon::StartCompanionDetached()
{
    const QString program = QString::fromStdString(vbplatform::overlayCompanionPath());
    qint64 pid = 0;
    if (program.isEmpty() || !QProcess::startDetached(program, QStringList(), QString(), &pid))
        return -1;
    return pid;
}

void FileAutoOverlayIcon::EndStartedCompanion(qint64 startedPid, int quitResult)
{
    // An answered quit request ends the companion by itself; and never
    // signal a pid that no longer runs the companion program as our user
    // (the pid may have been given to another process since).
    if (startedPid <= 0 || quitResult != -1)
        return;
    const QString proc = QStringLiteral("/proc/%1").arg(startedPid);
    struct stat st {};
    if (::stat(QFile::encodeName(proc).constData(), &st) != 0 || st.st_uid != ::geteuid())
        return;
    const QString exe = QFile::symLinkTarget(proc + QStringLiteral("/exe"));
    const QString companion = QString::fromStdString(vbplatform::overlayCompanionPath());
    // An unreadable link or an unknown companion path also ends here, so no signal is sent unless
    // both paths are known and equal.
    if (exe.isEmpty() || companion.isEmpty() || exe != companion)
        return;
    ::kill(static_cast<pid_t>(startedPid), SIGTERM);
}

void FileAutoOverlayIcon::ResetSenderForTests()
{
    std::lock_guard<std::mutex> lock(Sender().mutex);
    Sender().port.reset();
    Sender().msgCounter = 0;
    Sender().startedPid = -1;
}

void FileAutoOverlayIcon::RemoveFrontLiveMsg()
{
    std::lock_guard<std::mutex> lock(liveMsgMutex);
    if (liveMsgs.empty())
        return;
    const auto newest = newestOf.find(KeyOf(liveMsgs.front()));
    // The hash entry goes only if it points at the front. When a newer request of the same key
    // waits further back, the entry belongs to that one and must stay.
    if (newest != newestOf.end() && newest.value() == liveMsgs.begin())
        newestOf.erase(newest);
    liveMsgs.pop_front();
}

void FileAutoOverlayIcon::ClearLiveMsg()
{
    std::list<HMsg> dropped;
    {
        std::lock_guard<std::mutex> lock(liveMsgMutex);
        newestOf.clear();
        // Swapped out so that a long list is freed after the lock is released and callers of
        // RequestOverlay do not wait for it.
        dropped.swap(liveMsgs);
    }
}

void FileAutoOverlayIcon::run()
{
    liveMsgCount.Acquire();
    bool go = IsRunning();
    while (go) {
        HMsg msg;
        bool have = false;
        {
            std::lock_guard<std::mutex> lock(liveMsgMutex);
            if (!liveMsgs.empty()) {
                msg = liveMsgs.front();
                have = true;
            }
        }
        if (have) {
            qDebug() << "[FileAutoOverlayIcon] SendMessage:" << msg.type << msg.path;
            const int result =
                SendMessage(msg.path, static_cast<int>(msg.type), timings_.receiveTimeoutMs, &stopSignal);
            qDebug() << "[FileAutoOverlayIcon] SendMessage result:" << result;
            if (result == -1) {
                // Not delivered: restart the companion and try the same
                // request again, unless the thread is being stopped.
                if (IsRunning()) {
                    NoteStarted(StartOverlayIconProcess());
                    // The entry is still in front but its permit was used up, so without this the
                    // retry could wait until another request arrives.
                    liveMsgCount.Release();
                    PauseUnlessStopped(timings_.retryPauseMs);
                }
            } else {
                NoteAnswered();
                // Only the answer 0 confirms a success icon. Other answers apart from -1 still
                // finish the request, without recording the path.
                if (result == 0 && msg.type == kOverlaySuccess) {
                    {
                        std::lock_guard<std::mutex> lock(liveMsgMutex);
                        successPaths.insert(msg.path);
                    }
                    // Emitted after the path is recorded and the lock released, so a directly
                    // connected slot can call DirectoryIsSuccess or queue another request without
                    // deadlock.
                    emit reqOverlayParentSuccessIcon(msg.path);
                }
                RemoveFrontLiveMsg();
            }
        }
        liveMsgCount.Acquire();
        go = IsRunning();
    }
    ClearLiveMsg();
}
