// The exported HLVC_* entry points: handles, sessions and options.
#include "internal.h"

#include "hk_store.h"

#include <sqlite3.h>

#include <climits>
#include <cstring>

using hk::Session;

namespace {

// Guards the map only. It is released before any handle's own mutex is taken, so a slow call on
// one handle does not hold up lookups of others.
std::mutex g_handles_mu;
// The map holds the owning reference of each open handle. The raw pointer given to the caller
// serves as a key and is looked up before it is used, so a stale pointer finds no entry instead of
// being dereferenced.
std::map<HlvcHandle *, std::shared_ptr<HlvcHandle>> g_handles;

// A live handle, or null for an unknown or closed one.
std::shared_ptr<HlvcHandle> find(HLVC_HANDLE h)
{
    std::lock_guard<std::mutex> lk(g_handles_mu);
    auto it = g_handles.find(h);
    return it == g_handles.end() ? nullptr : it->second;
}

// Returns a counted copy, so the Session object outlives the call even if another thread closes it
// meanwhile. Null stands for both an unknown handle and a handle without a session; missing()
// tells the two apart for the result code.
std::shared_ptr<Session> session_of(HLVC_HANDLE h)
{
    auto handle = find(h);
    if (!handle)
        return nullptr;
    std::lock_guard<std::mutex> lk(handle->mu);
    return handle->session;
}

// The answer of a call that needs a session and has none.
int missing(HLVC_HANDLE h)
{
    return find(h) ? HLVC_E_NO_SESSION : HLVC_E_INVALID;
}

// An address is accepted when a store folder name can be formed from it; the name itself is thrown
// away here and built again with the real root at activation.
bool valid_address(const char *domain, int port)
{
    char buf[512];
    return domain && hks_server_dir("/", domain, port, buf, sizeof buf) == 0;
}

// Called on one of the session's own threads: closing would join itself.
bool on_own_thread(HlvcHandle *h)
{
    // Comparing the handle lets a callback of one session still close or activate a different
    // handle.
    return hk::tl_session && hk::tl_session->handle == h;
}

// Takes the session out under the lock, so of two callers only one gets it and closes it. close()
// must run after the lock is released: it joins the session's threads, and a callback on one of
// them may be waiting for the same mutex inside another HLVC_* call.
void close_session(HlvcHandle &h)
{
    std::shared_ptr<Session> s;
    {
        std::lock_guard<std::mutex> lk(h.mu);
        s.swap(h.session);
    }
    if (s)
        s->close();
}

int text_option(const std::string &text, void *buf, int size)
{
    if (!buf || size <= 0)
        return HLVC_E_INVALID;
    // Room for the NUL is required: a 5-byte text needs size 6, and size 5 answers HLVC_E_BUFFER
    // with the buffer untouched.
    if (text.size() + 1 > static_cast<size_t>(size))
        return HLVC_E_BUFFER;
    // Clearing the whole buffer supplies the terminator and leaves no old bytes behind the text.
    memset(buf, 0, static_cast<size_t>(size));
    memcpy(buf, text.data(), text.size());
    return HLVC_OK;
}

template <typename T>
int number_option(T value, void *buf, int size)
{
    // A larger buffer is accepted, but only sizeof(T) bytes are written: 4 for int32_t, 8 for
    // uint64_t. The caller learns the width from the option's description, not from the result.
    if (!buf || size < static_cast<int>(sizeof(T)))
        return buf ? HLVC_E_BUFFER : HLVC_E_INVALID;
    memcpy(buf, &value, sizeof(T));
    return HLVC_OK;
}

template <typename T>
bool read_number(const void *value, int length, T &out)
{
    // Unlike reading, setting needs the exact width: a bitrate given as 4 bytes is refused, not
    // widened.
    if (!value || length != static_cast<int>(sizeof(T)))
        return false;
    memcpy(&out, value, sizeof(T));
    return true;
}

}  // namespace

extern "C" {

HLVC_API HLVC_HANDLE HLVC_Open(int https, const char *domain, int port)
{
    if (!valid_address(domain, port))
        return nullptr;
    auto h = std::make_shared<HlvcHandle>();
    h->https = https;
    h->domain = domain;
    h->port = port;
    std::lock_guard<std::mutex> lk(g_handles_mu);
    // The map's reference keeps the handle alive until HLVC_Close erases it; the local one ends
    // with this call.
    g_handles[h.get()] = h;
    return h.get();
}

HLVC_API int HLVC_SetServerInfo(HLVC_HANDLE hh, int https, const char *domain, int port)
{
    auto h = find(hh);
    if (!h || !valid_address(domain, port))
        return HLVC_E_INVALID;
    std::lock_guard<std::mutex> lk(h->mu);
    // A running session keeps its server; the address serves the next activation.
    h->https = https;
    h->domain = domain;
    h->port = port;
    return HLVC_OK;
}

HLVC_API int HLVC_ActiveApp(HLVC_HANDLE hh, const char *token, int osType, const char *osDetail,
                            const char *appVersion, const char *appId, const char *appKey,
                            const char *deviceUuid, int language, int force)
{
    (void)osType, (void)osDetail, (void)appVersion, (void)appId, (void)appKey, (void)deviceUuid,
        (void)language;
    auto h = find(hh);
    if (!h)
        return HLVC_E_INVALID;
    // Activation may close the old session, which would make this thread join itself. The refusal
    // does not depend on force.
    if (on_own_thread(h.get()))
        return HLVC_E_BUSY;
    // A null, empty or overlong token gets the same answer as one the server does not know. The
    // longest token looked up is 4095 bytes.
    if (!token || !*token || strnlen(token, 4096) >= 4096)
        return HLVC_E_TOKEN;
    // op_mu is held to the end, so activations and closes of one handle run one after another. mu
    // is taken only for short reads and writes, which leaves other calls on the handle free to
    // proceed meanwhile.
    std::lock_guard<std::mutex> op(h->op_mu);
    {
        std::lock_guard<std::mutex> lk(h->mu);
        if (h->session && !force)
            return HLVC_E_SESSION_ACTIVE;
    }
    // The old session goes before the address, store and token are checked, so a forced activation
    // that fails leaves the handle with no session.
    close_session(*h);

    std::string domain, root;
    int port;
    {
        std::lock_guard<std::mutex> lk(h->mu);
        domain = h->domain;
        port = h->port;
    }
    {
        std::lock_guard<std::mutex> lk(h->opts->text_mu);
        root = h->opts->store_root;
    }
    char buf[4096];
    // The option wins over the default root. buf is used for the default root here and for the
    // server folder below, so the root is copied out first.
    if (root.empty()) {
        if (hks_default_root(buf, sizeof buf) != 0)
            return HLVC_E_STORE;
        root = buf;
    }
    if (hks_server_dir(root.c_str(), domain.c_str(), port, buf, sizeof buf) != 0)
        return HLVC_E_INVALID;

    auto s = std::make_shared<Session>();
    s->handle = h.get();
    s->opts = h->opts;
    s->dir = buf;
    if (hks_open(s->dir.c_str(), &s->db) != 0)
        return HLVC_E_STORE;
    int rc = hk::store_lookup_user(s->db, token, s->user_id, s->account);
    if (rc != HLVC_OK)
        return rc;
    // Both end up in local folder names of the client.
    if (!hk::valid_id(s->user_id) || !hk::safe_component(s->account))
        return HLVC_E_INVALID;
    // Set before start_threads, so the session's threads find it in place when they begin.
    s->last_seq = hk::store_max_seq(*s);
    // Queued before any thread runs, which makes online the first event; it waits there until
    // HLVC_RegistNotifier supplies a receiver.
    s->post(HLVC_EVT_ONLINE, "", 0);
    s->start_threads();
    hk::register_session(s);
    hk::log_line(*s->opts, false, 2, "activated user %s on %s:%d", s->user_id.c_str(), domain.c_str(), port);
    // Published last: until this point other calls on the handle answer HLVC_E_NO_SESSION and
    // cannot meet a half-built session.
    std::lock_guard<std::mutex> lk(h->mu);
    h->session = s;
    return HLVC_OK;
}

HLVC_API int HLVC_GetOpt(HLVC_HANDLE hh, int id, void *buf, int size)
{
    // Versions answer on any handle, with or without a session.
    if (id == HLVC_OPT_ENGINE_VERSION)
        return text_option(hk::kEngineVersion, buf, size);
    if (id == HLVC_OPT_LIBRARY_VERSION)
        return text_option(hk::kLibraryVersion, buf, size);
    auto h = find(hh);
    if (!h)
        return HLVC_E_INVALID;
    hk::Options &o = *h->opts;
    switch (id) {
    case HLVC_OPT_USER_ID:
    case HLVC_OPT_ACCOUNT_NAME: {
        std::shared_ptr<Session> s;
        {
            std::lock_guard<std::mutex> lk(h->mu);
            s = h->session;
        }
        if (!s)
            return HLVC_E_NO_SESSION;
        // Both texts were filled in during activation, before the session became visible through
        // the handle.
        return text_option(id == HLVC_OPT_USER_ID ? s->user_id : s->account, buf, size);
    }
    case HLVC_OPT_LOG_LEVEL: return number_option<int32_t>(o.log_level.load(), buf, size);
    // Slot 0 is upload and slot 1 download, the same order as HLVC_SIDE_SEND and
    // HLVC_SIDE_RECEIVE.
    case HLVC_OPT_MAX_UPLOAD_BITRATE: return number_option<uint64_t>(o.bitrate[0].load(), buf, size);
    case HLVC_OPT_MAX_DOWNLOAD_BITRATE: return number_option<uint64_t>(o.bitrate[1].load(), buf, size);
    case HLVC_OPT_ENCRYPTION_TYPE: return number_option<int32_t>(o.encryption.load(), buf, size);
    case HLVC_OPT_MTU_SIZE: return number_option<int32_t>(o.mtu.load(), buf, size);
    case HLVC_OPT_DIGEST_METHOD: return number_option<int32_t>(o.digest.load(), buf, size);
    case HLVC_OPT_BACKEND_TYPE: return number_option<int32_t>(o.backend.load(), buf, size);
    case HLVC_OPT_PACKAGE_POLL_MS: return number_option<int32_t>(o.poll_ms.load(), buf, size);
    case HLVC_OPT_CLIENT_LOG:
    case HLVC_OPT_ENGINE_LOG:
    case HLVC_OPT_STORE_ROOT: {
        // Held until the text is copied out, since HLVC_SetOpt may replace the string from another
        // thread.
        std::lock_guard<std::mutex> lk(o.text_mu);
        const std::string &t = id == HLVC_OPT_CLIENT_LOG ? o.client_log
                               : id == HLVC_OPT_ENGINE_LOG ? o.engine_log : o.store_root;
        return text_option(t, buf, size);
    }
    default: return HLVC_E_UNKNOWN_OPTION;
    }
}

HLVC_API int HLVC_SetOpt(HLVC_HANDLE hh, int id, const void *value, int length)
{
    auto h = find(hh);
    if (!h)
        return HLVC_E_INVALID;
    hk::Options &o = *h->opts;
    int32_t i32 = 0;
    uint64_t u64 = 0;
    switch (id) {
    case HLVC_OPT_MAX_UPLOAD_BITRATE:
    case HLVC_OPT_MAX_DOWNLOAD_BITRATE:
        if (!read_number(value, length, u64))
            return HLVC_E_INVALID;
        // The comparison serves as the index: the download id gives 1, the upload id gives 0.
        o.bitrate[id == HLVC_OPT_MAX_DOWNLOAD_BITRATE].store(u64);
        return HLVC_OK;
    case HLVC_OPT_LOG_LEVEL:
    case HLVC_OPT_ENCRYPTION_TYPE:
    case HLVC_OPT_MTU_SIZE:
    case HLVC_OPT_DIGEST_METHOD:
    case HLVC_OPT_BACKEND_TYPE:
    case HLVC_OPT_PACKAGE_POLL_MS:
        if (!read_number(value, length, i32))
            return HLVC_E_INVALID;
        switch (id) {
        case HLVC_OPT_LOG_LEVEL: o.log_level.store(i32); break;
        case HLVC_OPT_ENCRYPTION_TYPE: o.encryption.store(i32); break;
        case HLVC_OPT_MTU_SIZE: o.mtu.store(i32); break;
        case HLVC_OPT_DIGEST_METHOD: o.digest.store(i32); break;
        case HLVC_OPT_BACKEND_TYPE: o.backend.store(i32); break;
        // Only HLVC_OPT_PACKAGE_POLL_MS gets here, because the outer cases admit no other id. An
        // id added to them needs its own case, or it would be stored as the poll interval.
        default:
            // 10 and 60000 are accepted, 9 and 60001 refused; a refusal keeps the previous
            // interval.
            if (i32 < 10 || i32 > 60000)
                return HLVC_E_INVALID;
            o.poll_ms.store(i32);
            break;
        }
        return HLVC_OK;
    case HLVC_OPT_CLIENT_LOG:
    case HLVC_OPT_ENGINE_LOG:
    case HLVC_OPT_STORE_ROOT: {
        // Texts are limited to 4095 bytes. Length 0 empties the option, and an empty store root
        // sends the next activation back to the default root.
        if (length < 0 || length >= 4096 || (length > 0 && !value))
            return HLVC_E_INVALID;
        std::string text(static_cast<const char *>(value), static_cast<size_t>(length));
        // A length that counts the terminator is refused: "abc" passes with 3 and fails with 4.
        if (text.find('\0') != std::string::npos)
            return HLVC_E_INVALID;
        std::lock_guard<std::mutex> lk(o.text_mu);
        (id == HLVC_OPT_CLIENT_LOG ? o.client_log : id == HLVC_OPT_ENGINE_LOG ? o.engine_log : o.store_root) = text;
        return HLVC_OK;
    }
    default: return HLVC_E_UNKNOWN_OPTION;
    }
}

HLVC_API int HLVC_RegistUsrDB(HLVC_HANDLE h, const char *path)
{
    auto s = session_of(h);
    if (!s)
        return missing(h);
    if (!path || !*path)
        return HLVC_E_INVALID;
    // The database belongs to the session, not the handle, so it has to be registered again after
    // every activation.
    return hk::udb_open(*s, path);
}

HLVC_API int HLVC_SetIOCallbacks(HLVC_HANDLE h, int side, const IOCallbackTable *table)
{
    auto s = session_of(h);
    if (!s)
        return missing(h);
    if (!table || (side != HLVC_SIDE_SEND && side != HLVC_SIDE_RECEIVE))
        return HLVC_E_INVALID;
    std::lock_guard<std::mutex> lk(s->io_mu);
    // The table is copied, so the caller's struct may go once the call returns, while whatever its
    // context points to must stay valid as long as callbacks can run. Like the notifier, it is
    // lost with the session and must be set again after a new activation.
    s->io[side] = *table;
    s->io_set[side] = true;
    return HLVC_OK;
}

HLVC_API int HLVC_RegistNotifier(HLVC_HANDLE h, HLVC_Notifier notifier, void *context)
{
    auto s = session_of(h);
    if (!s)
        return missing(h);
    if (!notifier)
        return HLVC_E_INVALID;
    std::lock_guard<std::mutex> lk(s->ev_mu);
    // Notifier and context change together under ev_mu, so no event is delivered with one new and
    // one old value.
    s->notifier = notifier;
    s->notifier_ctx = context;
    // Wakes threads waiting on the queue, so events held since activation need not wait for
    // another one to arrive.
    s->ev_cv.notify_all();
    return HLVC_OK;
}

HLVC_API int HLVC_CreatePackageV3(HLVC_HANDLE h, const char *projectId, const char *title,
                                  const char *notes, const ReceiverEnt *receivers, int receiverCount,
                                  const FileEnt *files, int fileCount, int fileNumTotal,
                                  int dirNumTotal, int dirNumEmpty, PackageRecord_t *out)
{
    (void)dirNumTotal;
    auto s = session_of(h);
    if (!s)
        return missing(h);
    // The texts are cut to bounded strings before the store sees them. dirNumTotal is not passed
    // on, so it has no influence on the package.
    return hk::store_create_package(*s, hk::field_text(projectId, 4096), hk::field_text(title, 4096),
                                    hk::field_text(notes, 65536), receivers, receiverCount, files,
                                    fileCount, fileNumTotal, dirNumEmpty, out);
}

HLVC_API int HLVC_CreatePackage(HLVC_HANDLE h, const char *projectId, const char *title,
                                const char *notes, const ReceiverEnt *receivers, int receiverCount,
                                const FileEnt *files, int fileCount, PackageRecord_t *out)
{
    // Without counts: every file entry is a file, no folder is counted as empty.
    return HLVC_CreatePackageV3(h, projectId, title, notes, receivers, receiverCount, files, fileCount,
                                -1, 0, 0, out);
}

HLVC_API int HLVC_SendFile(HLVC_HANDLE h, const char *fileId, int flag)
{
    (void)flag;
    auto s = session_of(h);
    if (!s)
        return missing(h);
    // Sending has no destination folder, hence the empty last argument. The shared pointer itself
    // is passed, whereas a stop needs the session only for the length of the call.
    return hk::start_transfer(s, HLVC_SIDE_SEND, hk::field_text(fileId, HLVC_ID_SIZE), "");
}

HLVC_API int HLVC_ReceiveFile(HLVC_HANDLE h, const char *fileId, const char *destDir, int flag)
{
    (void)flag;
    auto s = session_of(h);
    if (!s)
        return missing(h);
    // Checked here because start_transfer also serves sending, where the folder is empty. The
    // longest path accepted is 4095 bytes.
    if (!destDir || !*destDir || strnlen(destDir, 4096) >= 4096)
        return HLVC_E_INVALID;
    return hk::start_transfer(s, HLVC_SIDE_RECEIVE, hk::field_text(fileId, HLVC_ID_SIZE), destDir);
}

HLVC_API int HLVC_StopSendFile(HLVC_HANDLE h, const char *fileId)
{
    auto s = session_of(h);
    if (!s)
        return missing(h);
    return hk::stop_transfer(*s, HLVC_SIDE_SEND, hk::field_text(fileId, HLVC_ID_SIZE));
}

HLVC_API int HLVC_StopReceiveFile(HLVC_HANDLE h, const char *fileId)
{
    auto s = session_of(h);
    if (!s)
        return missing(h);
    return hk::stop_transfer(*s, HLVC_SIDE_RECEIVE, hk::field_text(fileId, HLVC_ID_SIZE));
}

HLVC_API int HLVC_GetFilesTransferDetail(HLVC_HANDLE h, int side, const char *ids, int count,
                                         FileTransferDetail *out, int *outCount)
{
    auto s = session_of(h);
    if (!s)
        return missing(h);
    // Null arrays are allowed when their count is 0. outCount itself is required, as it carries
    // the capacity in and the number of records out.
    if ((side != HLVC_SIDE_SEND && side != HLVC_SIDE_RECEIVE) || count < 0 || (count > 0 && !ids) ||
        !outCount || *outCount < 0 || (*outCount > 0 && !out))
        return HLVC_E_INVALID;
    // The test control hook comes after the argument checks, so refused calls do not reach it, and
    // before the details are read.
    hk::ctl_detail_query(ids, count);
    return hk::transfer_details(*s, side, ids, count, out, outCount);
}

HLVC_API int HLVC_GetDownloadableFileInfos(HLVC_HANDLE h, const char *ids, int count, FileStat_t *out,
                                           int *outCount)
{
    auto s = session_of(h);
    if (!s)
        return missing(h);
    if (count < 0 || (count > 0 && !ids) || !outCount || *outCount < 0 || (*outCount > 0 && !out))
        return HLVC_E_INVALID;
    // Records the number of ids asked for, not the number found, and does so even if the store
    // fails later.
    hk::ctl_record_batch(count);
    int cap = *outCount, n = 0;
    // Answers are packed without gaps: if a and c of the ids a, b, c can be received, out[0] is a,
    // out[1] is c and the count is 2. Once the capacity is reached the remaining ids are not
    // looked up, and the call still succeeds.
    for (int i = 0; i < count && n < cap; ++i) {
        std::string id = hk::id_at(ids, i);
        if (id.empty())
            continue;
        hk::FileRow row;
        int rc = hk::store_downloadable(*s, id, row);
        // Negative means the store failed, 1 that the file can be received; other values just
        // leave the id out. On failure the records already filled stay valid and are counted.
        if (rc < 0) {
            *outCount = n;
            return HLVC_E_STORE;
        }
        if (rc == 1)
            hk::fill_filestat(row, &out[n++]);
    }
    *outCount = n;
    return HLVC_OK;
}

HLVC_API int HLVC_ResetFilesTransferDetail(HLVC_HANDLE h, int flag, const char *ids, int count)
{
    (void)flag;
    auto s = session_of(h);
    if (!s)
        return missing(h);
    if (count < 0 || (count > 0 && !ids))
        return HLVC_E_INVALID;
    return hk::reset_details(*s, ids, count);
}

HLVC_API int HLVC_GetPackageInfo(HLVC_HANDLE h, int flag, const char *pkgId, PackageRecord_t *out)
{
    (void)flag;
    auto s = session_of(h);
    if (!s)
        return missing(h);
    std::string id = hk::field_text(pkgId, HLVC_ID_SIZE);
    // The id is checked before it reaches the store, so a malformed one answers HLVC_E_INVALID
    // rather than HLVC_E_NOT_FOUND.
    if (!out || !hk::valid_id(id))
        return HLVC_E_INVALID;
    return hk::store_package_info(*s, id, out);
}

HLVC_API int HLVC_CloseActiveApp(HLVC_HANDLE hh)
{
    auto h = find(hh);
    if (!h)
        return HLVC_E_INVALID;
    if (on_own_thread(h.get()))
        return HLVC_E_BUSY;
    // Holding op_mu across the check and the close keeps another activation or close from slipping
    // in between.
    std::lock_guard<std::mutex> op(h->op_mu);
    {
        std::lock_guard<std::mutex> lk(h->mu);
        if (!h->session)
            return HLVC_E_NO_SESSION;
    }
    close_session(*h);
    return HLVC_OK;
}

HLVC_API int HLVC_Close(HLVC_HANDLE hh)
{
    auto h = find(hh);
    if (!h)
        return HLVC_E_INVALID;
    if (on_own_thread(h.get()))
        return HLVC_E_BUSY;
    {
        std::lock_guard<std::mutex> lk(g_handles_mu);
        // Erased first, so later calls with this pointer, a second HLVC_Close included, answer
        // HLVC_E_INVALID. Calls that found the handle earlier go on with their own reference.
        g_handles.erase(h.get());
    }
    // Waits for an activation or close in progress. h is declared before op, so the mutex is
    // unlocked before this call's reference to the handle is dropped.
    std::lock_guard<std::mutex> op(h->op_mu);
    // Does nothing without a session, so a handle that was never activated closes with HLVC_OK.
    close_session(*h);
    return HLVC_OK;
}

}  // extern "C"
