/*
 * Runs a transfer library session in a temporary folder and carries its file events to an upload
 * and a download scheduler. The constructor opens the session and registers the plain-file
 * callbacks and the notifier; CreatePackage then fills the store with files to transfer. Events
 * pass from Notifier through OnFileEvent, which records them and may hold them back, to
 * HalvoDispatchEventRouting, which turns them into scheduler calls. The route mutex ties this to
 * Route and AwaitRoute: a scheduler has to be routed before it gets events and unrouted before it
 * is destroyed.
 */
#include "LibraryHarness.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <cstdio>
#include <cstring>

#include "DispatchTestSupport.h"
#include "HalvoDispatch.h"
#include "core/base/error_classes.h"
#include "halvokit/halvokit_control.h"
#include "hk_store.h"

namespace {

const char kDomain[] = "127.0.0.1";
const int kPort = 18443;
const char kUser[] = "u1";
const char kAccount[] = "alice";
const char kToken[] = "token-u1";

// Makes the parent folders first, as fopen would fail without them. Mode "wb" also cuts an
// existing file to zero length.
int IoCreate(const char* path, int, int64_t, void*)
{
    QDir().mkpath(QFileInfo(QString::fromUtf8(path)).absolutePath());
    FILE* f = std::fopen(path, "wb");
    if (!f)
        return -1;
    std::fclose(f);
    return 0;
}
int IoDelete(const char* path, void*) { return std::remove(path) == 0 ? 0 : -1; }
int IoStat(const char* path, int64_t* size, void*)
{
    QFileInfo fi(QString::fromUtf8(path));
    if (!fi.exists())
        return -1;
    *size = fi.size();
    return 0;
}
void* IoOpen(const char* path, int, int64_t offset, void*)
{
    // "r+b" keeps the content and fails for a file that does not exist, which suits writing at an
    // offset. The read-only fallback lets a file without write permission still serve as a source.
    FILE* f = std::fopen(path, "r+b");
    if (!f)
        f = std::fopen(path, "rb");
    if (f && std::fseek(f, static_cast<long>(offset), SEEK_SET) != 0) {
        std::fclose(f);
        return nullptr;
    }
    return f;
}
int IoClose(void* f, void*) { return std::fclose(static_cast<FILE*>(f)) == 0 ? 0 : -1; }
int IoRead(void* f, void* buf, int len, void*)
{
    return static_cast<int>(std::fread(buf, 1, static_cast<size_t>(len), static_cast<FILE*>(f)));
}
int IoWrite(void* f, const void* data, int len, void*)
{
    return static_cast<int>(std::fwrite(data, 1, static_cast<size_t>(len), static_cast<FILE*>(f)));
}
int IoSeek(void* f, int64_t offset, int origin, void*)
{
    return std::fseek(static_cast<FILE*>(f), static_cast<long>(offset), origin);
}
int IoReadAt(void* f, int64_t offset, void* buf, int len, void* ctx)
{
    // The seek moves the handle's one file position, so a plain read or write afterwards continues
    // from the end of this block.
    return IoSeek(f, offset, SEEK_SET, ctx) == 0 ? IoRead(f, buf, len, ctx) : -1;
}
int IoWriteAt(void* f, int64_t offset, const void* data, int len, void* ctx)
{
    return IoSeek(f, offset, SEEK_SET, ctx) == 0 ? IoWrite(f, data, len, ctx) : -1;
}

} // namespace

// Each early return leaves m_ok false, so a test has to check ok() before using the session. The
// handle may already be open by then; the destructor closes it in that case too.
LibraryHarness::LibraryHarness(TestCoreLink* link) : m_link(link)
{
    hlvc_ctl_reset();
    const QByteArray root = m_dir.filePath(QStringLiteral("store")).toUtf8();
    if (hlvc_ctl_add_user(root.constData(), kDomain, kPort, kUser, kAccount, kToken) != 0)
        return;
    m_handle = HLVC_Open(0, kDomain, kPort);
    if (!m_handle)
        return;
    HLVC_SetOpt(m_handle, HLVC_OPT_STORE_ROOT, root.constData(), root.size());
    if (HLVC_ActiveApp(m_handle, kToken, 2, "test", "1", "app", "key", "uuid", 0, 0) != 0)
        return;
    const QByteArray udb = m_dir.filePath(QStringLiteral("file_record.db")).toUtf8();
    HLVC_RegistUsrDB(m_handle, udb.constData());
    IOCallbackTable io{IoCreate, IoDelete, IoStat, IoOpen, IoClose, IoRead, IoWrite, IoSeek, IoReadAt, IoWriteAt, nullptr};
    HLVC_SetIOCallbacks(m_handle, HLVC_SIDE_SEND, &io);
    HLVC_SetIOCallbacks(m_handle, HLVC_SIDE_RECEIVE, &io);
    // Registered last, when the I/O callbacks are in place. The library keeps this object's
    // address as the context, so the harness must stay where it is until the session is closed.
    m_ok = HLVC_RegistNotifier(m_handle, &LibraryHarness::Notifier, this) == 0;
}

LibraryHarness::~LibraryHarness()
{
    // Has to come before closing: it waits for a running delivery and releases one blocked in
    // OnFileEvent, whose wait only Route can end.
    Route(nullptr, nullptr);
    if (m_handle) {
        HLVC_CloseActiveApp(m_handle);
        HLVC_Close(m_handle);
    }
    hlvc_ctl_reset();
}

void LibraryHarness::Route(HalvoDispatch* upload, HalvoDispatch* download)
{
    // OnFileEvent holds this mutex while it delivers, so once Route returns no callback still uses
    // the previous schedulers and they may be destroyed. For the same reason Route must not be
    // called from inside a delivery.
    std::unique_lock<std::mutex> lock(m_routeMutex);
    m_up = upload;
    m_down = download;
    // Both directions are released, also one whose new scheduler is null; its waiting events are
    // then dropped.
    for (int side = 0; side < 2; ++side) {
        m_awaiting[side] = false;
        m_startedWhileAwaiting[side].clear();
    }
    m_routed.notify_all();
}

void LibraryHarness::AwaitRoute(bool upload)
{
    std::unique_lock<std::mutex> lock(m_routeMutex);
    m_awaiting[upload ? 0 : 1] = true;
}

// Returns an empty list when a file, the store or the package cannot be made, so callers should
// check the number of ids.
QStringList LibraryHarness::CreatePackage(int n, int size, QString* pkgId, const QString& projectName)
{
    const QString folder = m_dir.filePath(QStringLiteral("src%1").arg(++m_packages));
    QDir().mkpath(folder);
    QVector<FileEnt> ents(n);
    for (int i = 0; i < n; ++i) {
        const QString path = folder + QStringLiteral("/file%1.bin").arg(i);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return {};
        // Each file repeats one letter: file 0 holds 'a', file 25 'z' and file 26 'a' again.
        f.write(QByteArray(size, static_cast<char>('a' + i % 26)));
        f.close();
        FileEnt& e = ents[i];
        std::memset(&e, 0, sizeof e);
        e.type = 1;
        e.mode = 0644;
        e.size = size;
        std::snprintf(e.name, sizeof e.name, "file%d.bin", i);
        std::snprintf(e.path, sizeof e.path, "/");
        std::snprintf(e.abs_path, sizeof e.abs_path, "%s", path.toUtf8().constData());
    }
    char storeDir[4096];
    const QByteArray root = m_dir.filePath(QStringLiteral("store")).toUtf8();
    hks_server_dir(root.constData(), kDomain, kPort, storeDir, sizeof storeDir);
    sqlite3* db = nullptr;
    if (hks_open(storeDir, &db) != 0)
        return {};
    // m_packages was raised for the folder name above, so the first package uses src1 and prj1,
    // and no two packages of a harness share a project.
    const QByteArray project = QStringLiteral("prj%1").arg(m_packages).toUtf8();
    if (!projectName.isEmpty()) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO projects(id, name) VALUES(?, ?)", -1, &st, nullptr);
        const QByteArray name = projectName.toUtf8();
        sqlite3_bind_text(st, 1, project.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, name.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_finalize(st);
    }
    ReceiverEnt self;
    std::memset(&self, 0, sizeof self);
    std::snprintf(self.id, sizeof self.id, "%s", kUser);
    PackageRecord_t out;
    std::memset(&out, 0, sizeof out);
    QStringList ids;
    if (HLVC_CreatePackageV3(m_handle, project.constData(), "title", "notes", &self, 1, ents.data(), n, n, 0, 0,
                             &out) == 0) {
        if (pkgId)
            *pkgId = QString::fromUtf8(out.pkg.id);
        // The ids are read back from the store, with seq giving the entry order that callers index
        // by.
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT id FROM files WHERE package_id = ? ORDER BY seq", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, out.pkg.id, -1, SQLITE_TRANSIENT);
        while (sqlite3_step(st) == SQLITE_ROW)
            ids.append(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))));
        sqlite3_finalize(st);
    }
    hks_close(db);
    return ids;
}

int LibraryHarness::Notifier(void*, int type, void* record, void* context)
{
    auto* self = static_cast<LibraryHarness*>(context);
    auto* ev = static_cast<NotifierEvent*>(record);
    if (!self || !ev)
        return -1;
    // Types 16 to 19 are upload events and 32 to 35 download events; other types are acknowledged
    // with 0 and ignored. strnlen bounds the id in case it fills its field without a terminator.
    if ((type >= 16 && type <= 19) || (type >= 32 && type <= 35))
        self->OnFileEvent(type, QString::fromLatin1(ev->fileId, static_cast<int>(strnlen(ev->fileId, sizeof ev->fileId))),
                          ev->error);
    return 0;
}

// What the core's event callback does with file events, retry policy
// included. As there, an ended transfer frees its slot before its file
// changes state.
void HalvoDispatchEventRouting(HalvoDispatch* d, TestCoreLink* link, int type, const QString& f, int error)
{
    // Both directions map to the same kinds: type 17 gives an upload of kind 1, type 34 a download
    // of kind 34 - 32 = 2.
    const bool upload = type < 32;
    const int kind = upload ? type - 16 : type - 32; // 0 start, 1 stop, 2 stop on request, 3 finish
    QString tid;
    if (kind == 0) {
        d->UpdateFileState(f, FILE_TRANSFERRING, error, tid);
        return;
    }
    d->ReleaseFileSlot(f);
    if (kind == 2) {
        link->RemoveAbnormalFile(f);
        d->UpdateFileState(f, FILE_STOPPED, error, tid);
        return;
    }
    if (kind == 3) {
        d->UpdateFileState(f, FILE_FINISHED, error, tid);
        return;
    }
    // From here on only kind 1 is left. While the network is out, whatever error was reported is
    // handled as 2.
    const int e = IsOutNetworkForTests() ? 2 : error;
    // Download errors 13 and 21 send the file back to waiting without touching its retry counter.
    // For 21 the state update must come first, since tid is still empty before that call.
    if (!upload && (e == 13 || e == 21)) {
        d->UpdateFileState(f, FILE_WAITING, e, tid);
        if (e == 21)
            d->DisableTaskFiles(tid, {f});
    } else if (IsUncountedRetryCode(e)) {
        d->UpdateFileState(f, FILE_WAITING, e, tid);
    } else if (ClassifyTransferError(e, upload ? Q5wrSet::A : Q5wrSet::B, link->GetFileAbnormalNum(f)).countedRetry) {
        // Raised after the classification, which therefore judges by the number of earlier
        // failures. Once it allows no further retry, the last branch drops the counter and leaves
        // the file interrupted.
        link->NewAbnormalFile(f);
        d->UpdateFileState(f, FILE_WAITING, e, tid);
    } else {
        link->RemoveAbnormalFile(f);
        d->UpdateFileState(f, FILE_INTERRUPTED, e, tid);
    }
}

void LibraryHarness::OnFileEvent(int type, const QString& fileId, int error)
{
    {
        // Recorded before any routing decision and under a mutex of its own, so Events also shows
        // events that are later dropped, and reading it does not wait for a blocked delivery.
        std::unique_lock<std::mutex> events(m_eventsMutex);
        m_events.append({type, fileId, error});
    }
    if (type == 19 || type == 35)
        ++finishEvents;
    if (type == 17 || type == 18 || type == 33 || type == 34)
        ++stopEvents;
    // Held while delivering: Route waits for a callback in progress.
    std::unique_lock<std::mutex> lock(m_routeMutex);
    const int side = type < 32 ? 0 : 1;
    // Example: after AwaitRoute(true) a stop (17) for a file without a start (16) since then
    // belongs to an older transfer and is dropped. A start puts its file in the set and blocks
    // until Route.
    if (m_awaiting[side]) {
        if (type == 16 || type == 32)
            m_startedWhileAwaiting[side].insert(fileId);
        if (!m_startedWhileAwaiting[side].contains(fileId))
            return;
        // Blocking the library's delivery thread keeps the events in order.
        m_routed.wait(lock, [&] { return !m_awaiting[side]; });
    }
    // Chosen after the wait, so an event that was held back goes to the scheduler Route has just
    // set.
    HalvoDispatch* d = side == 0 ? m_up : m_down;
    if (d)
        HalvoDispatchEventRouting(d, m_link, type, fileId, error);
}

QVector<LibraryHarness::FileEvent> LibraryHarness::Events()
{
    std::unique_lock<std::mutex> lock(m_eventsMutex);
    QVector<FileEvent> copy = m_events;
    copy.detach(); // a deep copy: the notifier thread keeps appending
    return copy;
}
