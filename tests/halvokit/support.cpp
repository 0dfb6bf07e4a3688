/*
 * Sets up throwaway stores and sessions for the halvokit tests and records what the library does
 * with them. A Server puts a store under a temporary root, and a Client opens a session on that
 * root, hands over the TestIO callback tables and registers Recorder::notify. During transfers the
 * io_* callbacks work on a Handle and log their calls in TestIO, while the recorder turns notifier
 * records into Ev values and wakes waiting tests. Both logs are shared between callback threads
 * and the test thread, so each has its own mutex. A Server must outlive its Clients, and TestIO
 * and Recorder must outlive the session that points at them.
 */
#include "support.h"

#include "hk_store.h"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace hkt {

TempDir::TempDir()
{
    // An unset and an empty TMPDIR both fall back to /tmp. With TMPDIR=/var/x the template becomes
    // /var/x/hktest-XXXXXX.
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/hktest-XXXXXX";
    // mkdtemp replaces the six X in place, so it needs a writable, NUL-terminated buffer, and the
    // real name is read back from there.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path = buf.data();
}

TempDir::~TempDir()
{
    // FTW_DEPTH visits the contents before their folder, so remove() finds each folder already
    // emptied. FTW_PHYS keeps the walk from following symbolic links out of the tree.
    nftw(
        path.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

void write_file(const std::string &path, const std::string &content, int mode)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        throw std::runtime_error("cannot write " + path);
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    // The mode passed to chmod is not reduced by the umask, and it also applies when the file
    // existed before.
    chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string read_file(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    // A missing file gives a marker text instead of an exception, so a comparison in a test fails
    // with a readable difference.
    if (!f)
        return "<missing>";
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

bool exists(const std::string &path)
{
    struct stat st;
    // lstat looks at the link itself, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

// Makes repeatable bytes with a linear congruential generator: the same seed gives the same text,
// and a shorter text is a prefix of a longer one. The top byte is used because the low bits of
// such a generator repeat quickly. With seed 0, x starts at 1, becomes 1103527590, and the first
// byte is 65.
std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// ---- I/O callbacks ------------------------------------------------------

namespace {

// An open file of either sort: f is set for stdio and m for libkarst, not both. base is the offset
// given at open, which io_seek adds to its own.
struct Handle {
    FILE *f = nullptr;
    mfile *m = nullptr;
    int kind = 0;
    int64_t base = 0;
};

// The callbacks enter through here, so a call is counted and its thread noted even when the
// callback then fails.
TestIO *io_of(void *ctx)
{
    auto *io = static_cast<TestIO *>(ctx);
    io->note();
    return io;
}

int make_parents(const std::string &path)
{
    // Starts at 1 to skip the leading slash and stops at every later one, so the last component is
    // not created: /a/b/c makes /a and /a/b. A folder that exists already is fine.
    for (size_t i = 1; i < path.size(); ++i)
        if (path[i] == '/') {
            std::string d = path.substr(0, i);
            if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST)
                return -1;
        }
    return 0;
}

int io_create(const char *path, int mode, int64_t, void *ctx)
{
    io_of(ctx);
    if (!path || make_parents(path) != 0)
        return -1;
    // An existing file keeps its bytes and mode. Opening it with "wb" would cut a partial download
    // to zero and leave nothing to resume.
    if (access(path, F_OK) == 0)
        return 0;
    FILE *f = fopen(path, "wb");
    if (!f)
        return -1;
    fclose(f);
    return chmod(path, static_cast<mode_t>(mode));
}

int io_delete(const char *path, void *ctx)
{
    io_of(ctx);
    return path ? remove(path) : -1;
}

int io_stat(const char *path, int64_t *size, void *ctx)
{
    io_of(ctx);
    // The size comes from seeking to the end of a real file, so the key of a merged container,
    // which has no file behind it, gives -1.
    FILE *f = path && size ? fopen(path, "rb") : nullptr;
    if (!f)
        return -1;
    int rc = fseeko(f, 0, SEEK_END);
    *size = ftello(f);
    fclose(f);
    return rc;
}

// Shared by both sides. Kind 4 goes through libkarst and the other kinds through stdio; on failure
// the stream and the Handle are released and null is returned.
void *open_common(const char *path, int kind, int64_t offset, void *ctx, bool send)
{
    TestIO *io = io_of(ctx);
    if (!path)
        return nullptr;
    {
        // Logged before the open is tried, so a failed open shows up in opens too.
        std::lock_guard<std::mutex> lk(io->mu);
        io->opens.emplace_back(kind, offset);
    }
    auto *h = new Handle;
    h->kind = kind;
    h->base = offset;
    if (kind == 4) {
        mfile_info info{};
        std::vector<mfile_item> items;
        if (send) {
            std::lock_guard<std::mutex> lk(io->mu);
            // Copied under the lock so that mfopen can run without it. The vector is declared
            // outside this block because info.items points into it.
            items = io->containers[path];
            info.type = MFILE_TYPE_MERGED;
            info.count = static_cast<uint32_t>(items.size());
            info.items = items.data();
        } else {
            // On the receiving side the container is one ordinary file on disk, so it is addressed
            // by path and needs no member list.
            info.type = MFILE_TYPE_PLAIN;
            snprintf(info.path, sizeof info.path, "%s", path);
        }
        h->m = mfopen(&info, send ? "rb" : "rb+");
        if (!h->m || mfseek(h->m, static_cast<uint64_t>(offset)) != 0) {
            if (h->m)
                mfclose(h->m);
            delete h;
            return nullptr;
        }
        return h;
    }
    // "rb+" neither creates nor truncates, so on the receiving side the file must exist before
    // this call.
    h->f = fopen(path, send ? "rb" : "rb+");
    if (!h->f || fseeko(h->f, offset, SEEK_SET) != 0) {
        if (h->f)
            fclose(h->f);
        delete h;
        return nullptr;
    }
    return h;
}

void *io_open_send(const char *path, int kind, int64_t offset, void *ctx)
{
    return open_common(path, kind, offset, ctx, true);
}

void *io_open_recv(const char *path, int kind, int64_t offset, void *ctx)
{
    return open_common(path, kind, offset, ctx, false);
}

int io_close(void *file, void *ctx)
{
    io_of(ctx);
    auto *h = static_cast<Handle *>(file);
    if (!h)
        return -1;
    int rc = h->m ? mfclose(h->m) : fclose(h->f);
    delete h;
    return rc;
}

int io_read(void *file, void *buf, int len, void *ctx)
{
    TestIO *io = io_of(ctx);
    // Runs with io->mu free, so the hook may lock it or call back into the library.
    if (io->on_read)
        io->on_read();
    auto *h = static_cast<Handle *>(file);
    if (!h)
        return -1;
    if (h->m)
        return mfread(buf, 1, static_cast<size_t>(len), h->m);
    size_t n = fread(buf, 1, static_cast<size_t>(len), h->f);
    // At the end of the file this is a short count or 0; -1 is kept for a stream error.
    return ferror(h->f) ? -1 : static_cast<int>(n);
}

int io_write(void *file, const void *data, int len, void *ctx)
{
    io_of(ctx);
    auto *h = static_cast<Handle *>(file);
    if (!h)
        return -1;
    if (h->m)
        return mfwrite(data, 1, static_cast<size_t>(len), h->m);
    size_t n = fwrite(data, 1, static_cast<size_t>(len), h->f);
    return n == static_cast<size_t>(len) ? static_cast<int>(n) : -1;
}

// Offsets count from where the file was opened, and the third argument is ignored. After an open
// at 30000, a seek to 100 goes to 30100.
int io_seek(void *file, int64_t offset, int, void *ctx)
{
    io_of(ctx);
    auto *h = static_cast<Handle *>(file);
    if (!h)
        return -1;
    if (h->m)
        return mfseek(h->m, static_cast<uint64_t>(h->base + offset));
    return fseeko(h->f, h->base + offset, SEEK_SET);
}

// Built from a seek and a read, so it moves the file position and raises calls by two.
int io_read_at(void *file, int64_t offset, void *buf, int len, void *ctx)
{
    return io_seek(file, offset, 0, ctx) == 0 ? io_read(file, buf, len, ctx) : -1;
}

int io_write_at(void *file, int64_t offset, const void *data, int len, void *ctx)
{
    return io_seek(file, offset, 0, ctx) == 0 ? io_write(file, data, len, ctx) : -1;
}

}  // namespace

IOCallbackTable TestIO::table(int side)
{
    IOCallbackTable t{};
    t.Create = io_create;
    t.Delete = io_delete;
    t.Stat = io_stat;
    t.Open = side == HLVC_SIDE_SEND ? io_open_send : io_open_recv;
    t.Close = io_close;
    t.Read = io_read;
    t.Write = io_write;
    t.Seek = io_seek;
    t.ReadAt = io_read_at;
    t.WriteAt = io_write_at;
    t.context = this;
    return t;
}

// Locks mu itself, so the caller must not hold it.
void TestIO::note()
{
    calls++;
    std::lock_guard<std::mutex> lk(mu);
    threads.insert(std::this_thread::get_id());
}

// ---- events ---------------------------------------------------------------

int Recorder::notify(void *, int type, void *rec, void *ctx)
{
    auto *r = static_cast<Recorder *>(ctx);
    auto *e = static_cast<NotifierEvent *>(rec);
    // strnlen stops at 128, so an id that fills its field without a terminator is not read past.
    Ev ev{type, std::string(e->fileId, strnlen(e->fileId, 128)), std::string(e->pkgId, strnlen(e->pkgId, 128)),
          std::string(e->projectId, strnlen(e->projectId, 128)), e->error};
    // The hook runs before the event is stored, so a test woken by this event knows that the hook
    // has returned for it.
    if (r->hook)
        r->hook(ev);
    std::lock_guard<std::mutex> lk(r->mu);
    r->threads.insert(std::this_thread::get_id());
    r->evs.push_back(ev);
    r->cv.notify_all();
    return 0;
}

// pred runs with mu held, so it must not call count() or snapshot(). Events that arrived earlier
// count as well, and on a timeout the last answer of pred is returned.
bool Recorder::wait(const std::function<bool(const std::vector<Ev> &)> &pred, int ms)
{
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return pred(evs); });
}

// Counts from the start of the recording, so waiting for a second finish takes n = 2. An empty
// file name matches every file.
bool Recorder::wait_count(int type, const std::string &file, int n, int ms)
{
    return wait(
        [&](const std::vector<Ev> &v) {
            int c = 0;
            for (auto &e : v)
                c += e.type == type && (file.empty() || e.file == file);
            return c >= n;
        },
        ms);
}

int Recorder::count(int type, const std::string &file)
{
    std::lock_guard<std::mutex> lk(mu);
    int c = 0;
    for (auto &e : evs)
        c += e.type == type && (file.empty() || e.file == file);
    return c;
}

std::vector<Ev> Recorder::snapshot()
{
    std::lock_guard<std::mutex> lk(mu);
    return evs;
}

// The body may run before this constructor returns, so whatever it captures has to exist already.
ScopedThread::ScopedThread(std::function<void()> body, std::function<void()> before_join)
    : before_join_(std::move(before_join)), th_(std::move(body))
{
}

ScopedThread::~ScopedThread()
{
    join();
}

void ScopedThread::join()
{
    // After the first join the thread is no longer joinable, so the destructor's call returns here
    // and before_join_ is not run again.
    if (!th_.joinable())
        return;
    if (before_join_)
        before_join_();
    th_.join();
}

// ---- server and client --------------------------------------------------

Server::Server()
{
    static std::atomic<int> next{0};
    // Starts between 20000 and 39999 depending on the process id, and the counter keeps servers of
    // one process apart: process 12345 gets 32345, then 32346.
    port = 20000 + (getpid() % 20000) + next++;
}

void Server::add_user(const std::string &uid, const std::string &account, const std::string &token)
{
    if (hlvc_ctl_add_user(root.path.c_str(), domain.c_str(), port, uid.c_str(), account.c_str(), token.c_str()) != 0)
        throw std::runtime_error("add_user failed");
}

std::string Server::dir() const
{
    char buf[4096];
    hks_server_dir(root.path.c_str(), domain.c_str(), port, buf, sizeof buf);
    return buf;
}

std::vector<std::string> Server::file_ids(const std::string &pkg) const
{
    std::vector<std::string> out;
    sqlite3 *db = nullptr;
    hks_open(dir().c_str(), &db);
    sqlite3_stmt *st = nullptr;
    // Ordering by seq lets tests match ids to the entries they passed in by index.
    sqlite3_prepare_v2(db, "SELECT id FROM files WHERE package_id = ? ORDER BY seq", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, pkg.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW)
        out.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    hks_close(db);
    return out;
}

void Server::sql(const std::string &statement) const
{
    sqlite3 *db = nullptr;
    hks_open(dir().c_str(), &db);
    sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr);
    hks_close(db);
}

int64_t Server::query_int(const std::string &q, const std::string &arg) const
{
    sqlite3 *db = nullptr;
    hks_open(dir().c_str(), &db);
    sqlite3_stmt *st = nullptr;
    // Stays -1 when the statement cannot be prepared or gives no row, which a test can tell from a
    // stored 0.
    int64_t v = -1;
    if (sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, arg.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW)
            v = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    hks_close(db);
    return v;
}

TwoUserServer::TwoUserServer()
{
    // The control calls take no server or handle, so settings such as a hold or a pace are cleared
    // here and again in the destructor.
    hlvc_ctl_reset();
    add_user("ua", "alice", "tok-a");
    add_user("ub", "bob", "tok-b");
}

TwoUserServer::~TwoUserServer()
{
    hlvc_ctl_reset();
}

Client::Client(Server &s, const std::string &token, bool notifier) : server(s)
{
    h = HLVC_Open(0, s.domain.c_str(), s.port);
    HLVC_SetOpt(h, HLVC_OPT_STORE_ROOT, s.root.path.c_str(), static_cast<int>(s.root.path.size()));
    int32_t poll = 20;
    HLVC_SetOpt(h, HLVC_OPT_PACKAGE_POLL_MS, &poll, 4);
    active = HLVC_ActiveApp(h, token.c_str(), 0, "Linux", "1.0.14", "{APP}", "KEY", "uuid", 0, 0);
    // The code stays in active for the test to check. Callbacks, download records and notifier are
    // not set up in that case.
    if (active != 0)
        return;
    IOCallbackTable send = io.table(HLVC_SIDE_SEND), recv = io.table(HLVC_SIDE_RECEIVE);
    HLVC_SetIOCallbacks(h, HLVC_SIDE_SEND, &send);
    HLVC_SetIOCallbacks(h, HLVC_SIDE_RECEIVE, &recv);
    udb = local.path + "/file_record.db";
    HLVC_RegistUsrDB(h, udb.c_str());
    if (notifier)
        HLVC_RegistNotifier(h, Recorder::notify, &rec);
}

Client::~Client()
{
    // The destructor body runs before the members go, so the session closes while io, rec and
    // local still exist for late callbacks.
    HLVC_CloseActiveApp(h);
    HLVC_Close(h);
}

std::string Client::package(std::vector<FileEnt> ents, const std::vector<std::string> &receivers)
{
    std::vector<ReceiverEnt> r(receivers.size());
    for (size_t i = 0; i < receivers.size(); ++i) {
        memset(&r[i], 0, sizeof r[i]);
        snprintf(r[i].id, sizeof r[i].id, "%s", receivers[i].c_str());
    }
    PackageRecord_t out;
    int rc = HLVC_CreatePackageV3(h, "proj1", "title", "notes", r.data(), static_cast<int>(r.size()), ents.data(),
                                  static_cast<int>(ents.size()), static_cast<int>(ents.size()), 0, 0, &out);
    if (rc != 0)
        throw std::runtime_error("package failed: " + std::to_string(rc));
    return out.pkg.id;
}

// The size is taken as given and not measured, so a test can declare more bytes than the file
// holds.
FileEnt file_ent(const std::string &abs, const std::string &pkg_path, int64_t size)
{
    FileEnt e;
    memset(&e, 0, sizeof e);
    e.composition = 0;
    // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole string is the name.
    std::string name = abs.substr(abs.rfind('/') + 1);
    snprintf(e.name, sizeof e.name, "%s", name.c_str());
    e.type = 1;
    e.mode = 0100644;
    e.size = size;
    snprintf(e.path, sizeof e.path, "%s", pkg_path.c_str());
    snprintf(e.abs_path, sizeof e.abs_path, "%s", abs.c_str());
    e.encryption_type = 5;
    e.encryption_block_size = 1024;
    return e;
}

FileEnt folder_ent(const std::string &name, const std::string &pkg_path)
{
    FileEnt e;
    memset(&e, 0, sizeof e);
    snprintf(e.name, sizeof e.name, "%s", name.c_str());
    e.type = 0;
    e.mode = 0744;
    snprintf(e.path, sizeof e.path, "%s", pkg_path.c_str());
    return e;
}

// The files must exist already, since their sizes come from stat. key is just a name for the list
// in io.containers, so the entry works with the client that owns this io.
FileEnt container_ent(TestIO &io, const std::vector<std::string> &files, const std::string &key)
{
    std::vector<mfile_item> items(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        memset(&items[i], 0, sizeof items[i]);
        snprintf(items[i].local_path, sizeof items[i].local_path, "%s", files[i].c_str());
        snprintf(items[i].name, sizeof items[i].name, "/%s", files[i].substr(files[i].rfind('/') + 1).c_str());
        struct stat st;
        stat(files[i].c_str(), &st);
        items[i].size = static_cast<uint64_t>(st.st_size);
        items[i].attr = 0100644;
    }
    // Asks libkarst for the size of the whole container, which need not be the sum of the members.
    FileEnt e = file_ent(key, "/", static_cast<int64_t>(mfile_get_size(items.data(), static_cast<uint32_t>(items.size()))));
    // The value 4 is the kind that open_common sends to libkarst.
    e.composition = 4;
    e.mode = 0744;
    std::lock_guard<std::mutex> lk(io.mu);
    io.containers[key] = items;
    return e;
}

}  // namespace hkt
