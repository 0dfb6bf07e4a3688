// Pieces of the transfer session that HalvoCore keeps beside its members:
// the lock that keeps the per-session parts alive for their users, the
// session timings (replaceable in tests), the local API access key and the
// per-user folders.
#ifndef VELBROOK_CORE_SESSION_SUPPORT_H
#define VELBROOK_CORE_SESSION_SUPPORT_H

#include "core/base/unix_clock.h"
#include "dispatch/DispatchTiming.h"
#include "halvokit/halvokit.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>

class DispatchCoreLink;

// Result codes of the session operations (besides those of CoreResult).
constexpr int kCoreBadAccessKey = 9;
constexpr int kCoreUnsafeUserName = 14;  // the library's user id or account name cannot name a folder
constexpr int kCoreChoiceOpen = 16;
constexpr int kCoreOtherSession = 18;
constexpr int kCoreClosedOnDesktop = 19;

// Most task events kept in the list of every task event.
constexpr int kMaxAllTaskEvents = 4096;

// A Finder operation whose path is missing or whose tool could not start.
constexpr int kCoreRevealFailed = 12;

// The per-session parts (task store, both schedulers, small-file context)
// are freed by the session close while the local API, the gate sender, the
// GUI slots and the library's threads may be using them. Every such user
// holds this lock shared for as long as it touches a part (SessionPartsUse);
// the close takes it exclusive only to clear and free the pointers, after
// the schedulers have stopped and the library session has ended, and the
// activation takes it exclusive to publish them. A holder never waits for
// the session mutex, a close or the GUI thread while holding it.
// Shared use nests on one thread (a held thread does not lock again), so an
// operation may call another guarded operation.
class SessionPartsLock {
public:
    SessionPartsLock() = default;
    SessionPartsLock(const SessionPartsLock&) = delete;
    SessionPartsLock& operator=(const SessionPartsLock&) = delete;

    void LockShared();
    void UnlockShared();
    // Must not be called by a thread that holds the lock shared.
    void LockExclusive();
    void UnlockExclusive();
    bool HeldByThisThread() const;

private:
    // Writer-preferring: a waiting close keeps new users out, so a stream
    // of short users can never starve it.
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_readers = 0;
    int m_writersWaiting = 0;
    bool m_writer = false;
};

class SessionPartsUse {
public:
    explicit SessionPartsUse(SessionPartsLock& lock) : m_lock(lock) { m_lock.LockShared(); }
    ~SessionPartsUse() { m_lock.UnlockShared(); }
    SessionPartsUse(const SessionPartsUse&) = delete;
    SessionPartsUse& operator=(const SessionPartsUse&) = delete;

private:
    SessionPartsLock& m_lock;
};

class SessionPartsChange {
public:
    explicit SessionPartsChange(SessionPartsLock& lock) : m_lock(lock) { m_lock.LockExclusive(); }
    ~SessionPartsChange() { m_lock.UnlockExclusive(); }
    SessionPartsChange(const SessionPartsChange&) = delete;
    SessionPartsChange& operator=(const SessionPartsChange&) = delete;

private:
    SessionPartsLock& m_lock;
};

// Timings of the session machinery; tests shorten them.
struct SessionTiming {
    int heartbeatMs = 3000;              // heartbeat timer
    qint64 keepAliveLimitSec = 120;      // closed once more than this has passed
    int autoDownloadRetryMs = 1000;      // new-package download retry on network out
    int autoDownloadAttempts = 60;
};

// The library calls of the activation, replaceable so that tests can make
// any one step fail.
struct SessionLibraryCalls {
    decltype(&HLVC_Open) open = HLVC_Open;
    decltype(&HLVC_SetServerInfo) setServerInfo = HLVC_SetServerInfo;
    decltype(&HLVC_ActiveApp) activeApp = HLVC_ActiveApp;
    decltype(&HLVC_GetOpt) getOpt = HLVC_GetOpt;
    decltype(&HLVC_SetOpt) setOpt = HLVC_SetOpt;
    decltype(&HLVC_RegistUsrDB) registUsrDB = HLVC_RegistUsrDB;
    decltype(&HLVC_SetIOCallbacks) setIOCallbacks = HLVC_SetIOCallbacks;
    decltype(&HLVC_RegistNotifier) registNotifier = HLVC_RegistNotifier;
};

// Session state kept beside the members of HalvoCore.
struct HalvoSessionSupport {
    SessionPartsLock parts;
    SessionTiming timing;
    SessionLibraryCalls lib;
    UnixClock clock = SystemUnixSeconds;
    // Creates the download task of a newly announced package (start flag 1)
    // and answers its result; replaceable in tests.
    std::function<int(const QString& pkgId)> autoDownload;
    // Pauses of the schedulers made by the next activation.
    DispatchTiming dispatchTiming;
    // The schedulers' view of the core; made by the first activation.
    std::shared_ptr<DispatchCoreLink> link;
};

// ---- local API access key -----------------------------------------------

// A fresh key: 192 bits from the system's random source as 48 lower-case
// hex digits. Empty when the random source fails (the activation then
// fails, no weak key is made).
QString MakeAccessKey();
// Compares in time that depends only on the lengths, not on where the
// texts differ.
bool ConstantTimeEquals(const QByteArray& a, const QByteArray& b);

// ---- per-user folders ------------------------------------------------------

// Whether a name can be one folder name: IsSafePathComponent of
// speed_history.h.
// Creates path's parents as needed and path itself with mode 0700; an
// existing path must be a folder (not a link) of this user and is set to
// 0700. false when the folder cannot be made private.
bool MakePrivateFolder(const QString& path);

// {cache}/temp, the folder of the users' temporary folders (zipped folders
// of packages, kept until their upload ends): in the client's own XDG cache
// folder, never in the shared temporary folder, and made private by
// MakePrivateFolder before use. Empty when cacheDir is.
QString UserTempBase(const QString& cacheDir);

// Removes a folder tree; true when the folder does not exist or every entry
// and the folder went. Symbolic links are removed as links: never
// followed, their targets never touched (no mode change either).
bool RemoveDirTree(const QString& path);

#endif
