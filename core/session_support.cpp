/*
 * Implements a reader-writer lock whose shared holds nest per thread, makes and compares random
 * hex keys, and makes or removes folders. The lock keeps a reader count under its mutex and a
 * per-thread hold count in t_held; only a thread's first hold and last release touch the shared
 * state. The folder functions open a folder with O_NOFOLLOW and then do their checks, mode changes
 * and entry removal through that descriptor rather than the path.
 */
#include "core/session_support.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Shared holds of this thread, per lock.
thread_local std::vector<std::pair<const SessionPartsLock*, int>> t_held;

// The pointer leads into t_held, so it is good only until an entry is added or erased there.
int* HeldCount(const SessionPartsLock* lock)
{
    for (auto& entry : t_held)
        if (entry.first == lock)
            return &entry.second;
    return nullptr;
}

}  // namespace

void SessionPartsLock::LockShared()
{
    // A nested hold must skip the wait below: with a writer waiting, this thread would wait for
    // the writer while the writer waits for its first hold to end.
    if (int* n = HeldCount(this)) {
        ++*n;
        return;
    }
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [this] { return !m_writer && m_writersWaiting == 0; });
        ++m_readers;
    }
    t_held.emplace_back(this, 1);
}

void SessionPartsLock::UnlockShared()
{
    for (size_t i = 0; i < t_held.size(); ++i) {
        if (t_held[i].first != this)
            continue;
        // A count of 2 drops to 1 and nothing else happens; only the drop to 0 gives up the
        // thread's place in m_readers.
        if (--t_held[i].second == 0) {
            t_held.erase(t_held.begin() + static_cast<long>(i));
            std::lock_guard<std::mutex> lock(m_mutex);
            if (--m_readers == 0)
                m_cond.notify_all();
        }
        return;
    }
}

void SessionPartsLock::LockExclusive()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Counted before the wait, because this is what turns new readers away in LockShared while
    // those already in drain to 0.
    ++m_writersWaiting;
    m_cond.wait(lock, [this] { return !m_writer && m_readers == 0; });
    --m_writersWaiting;
    m_writer = true;
}

void SessionPartsLock::UnlockExclusive()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writer = false;
    m_cond.notify_all();
}

bool SessionPartsLock::HeldByThisThread() const
{
    return HeldCount(this) != nullptr;
}

QString MakeAccessKey()
{
    unsigned char bytes[24];
    size_t have = 0;
    // getrandom may be interrupted or deliver fewer bytes than asked, so the loop fills the rest
    // from offset have.
    while (have < sizeof bytes) {
        const ssize_t n = getrandom(bytes + have, sizeof bytes - have, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return QString();
        }
        have += static_cast<size_t>(n);
    }
    const QString key = QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes).toHex());
    explicit_bzero(bytes, sizeof bytes);
    return key;
}

bool ConstantTimeEquals(const QByteArray& a, const QByteArray& b)
{
    // Walks the longer text fully; any difference, the length included,
    // leaves a non-zero mark.
    const int n = std::max(a.size(), b.size());
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    // Bytes past the end of the shorter text count as 0; that padding cannot make "ab" equal
    // "ab\0", since diff already starts at 1 for unequal lengths.
    for (int i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a.at(i)) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b.at(i)) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

bool MakePrivateFolder(const QString& path)
{
    if (path.isEmpty())
        return false;
    const QString parent = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(parent))
        return false;
    const QByteArray p = QFile::encodeName(path);
    // An existing entry of whatever kind passes here; the descriptor checks below decide whether
    // it is accepted.
    if (mkdir(p.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    // Checked through a descriptor opened without following a link, so the
    // folder tested is the folder whose mode is set.
    const int fd = open(p.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
    if (ok && (st.st_mode & 07777) != 0700)
        ok = fchmod(fd, 0700) == 0;
    close(fd);
    return ok;
}

QString UserTempBase(const QString& cacheDir)
{
    return cacheDir.isEmpty() ? QString() : cacheDir + QStringLiteral("/temp");
}

namespace {

// Removes every entry of the open folder dfd (which it closes).
bool RemoveEntries(int dfd)
{
    // On success the stream owns dfd and closedir closes it; on failure it has to be closed here.
    DIR* dir = fdopendir(dfd);
    if (dir == nullptr) {
        close(dfd);
        return false;
    }
    // Names are gathered first so that removals do not overlap the readdir walk.
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    bool ok = true;
    const int fd = dirfd(dir);
    for (const std::string& name : names) {
        struct stat st;
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = ok && errno == ENOENT;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            const int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // Opened without following, so a link swapped in is never entered.
            if (sub < 0) {
                ok = false;
                continue;
            }
            // Removing entries needs write and search permission, which a folder of mode 0500
            // lacks.
            fchmod(sub, 0700);
            if (!RemoveEntries(sub)) {
                ok = false;
                continue;
            }
            if (unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0)
                ok = false;
        } else if (unlinkat(fd, name.c_str(), 0) != 0) {
            ok = false;
        }
    }
    closedir(dir);
    return ok;
}

}  // namespace

bool RemoveDirTree(const QString& path)
{
    const QByteArray p = QFile::encodeName(path);
    struct stat st;
    if (lstat(p.constData(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return false;
    const int fd = open(p.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool entries = RemoveEntries(fd);
    // rmdir is tried even after an entry failed, and the result still reports that earlier
    // failure.
    return rmdir(p.constData()) == 0 && entries;
}
