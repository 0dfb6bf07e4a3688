// File transfers: one worker thread per running transfer. Uploads read
// through the send-side callbacks into the file's blob in the store;
// downloads read the blob and write through the receive-side callbacks into
// a partial file that becomes the file (or, for a merged container, is
// unpacked into the folder and removed).
#include "internal.h"

#include "hk_store.h"
#include "karst.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hk {
namespace {

// Every block is copied twice, into the buffer by the read callback and out
// of it by the write, so the buffer should stay in the processor's cache in
// between: on a busy machine blocks of 256 KiB made uploads 10-20 % slower
// than blocks of 128 KiB.
constexpr size_t kChunk = 128u << 10;
constexpr int64_t kCheckpointBytes = 64ll << 20;
constexpr int kStopped = -1;  // pump result: stop requested

using Clock = std::chrono::steady_clock;

int start_event(int side) { return side == HLVC_SIDE_SEND ? HLVC_EVT_UPLOAD_START : HLVC_EVT_DOWNLOAD_START; }

// The package folder of an entry as a relative path: empty, "." and ".."
// parts are dropped, so it always stays below the destination.
std::string relative_folder(const std::string &pkg_path)
{
    std::string out, part;
    auto flush = [&] {
        if (!part.empty() && part != "." && part != "..")
            out += (out.empty() ? "" : "/") + part;
        part.clear();
    };
    for (char c : pkg_path) {
        if (c == '/')
            flush();
        else
            part += c;
    }
    flush();
    return out;
}

// A received file's name as one path component.
std::string safe_name(const std::string &name, const std::string &id)
{
    std::string out = name;
    for (char &c : out)
        if (c == '/')
            c = '_';
    return (out.empty() || out == "." || out == "..") ? id : out;
}

std::string join(const std::string &dir, const std::string &rel)
{
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    if (rel.empty())
        return d;
    return d == "/" ? d + rel : d + "/" + rel;
}

// The folder a received entry lands in, below the destination.
std::string download_folder(const std::string &dest, const FileRow &r)
{
    return join(dest, relative_folder(r.path));
}

int make_dirs(const std::string &path)
{
    std::string cur;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        cur = path.substr(0, j);
        if (!cur.empty() && mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
            return -1;
        i = j + 1;
    }
    struct stat st;
    return (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? 0 : -1;
}

// Waits on the transfer's condition until `until`; false when a stop was requested.
bool wait_until(Transfer &t, Clock::time_point until)
{
    std::unique_lock<std::mutex> lk(t.mu);
    t.cv.wait_until(lk, until, [&] { return t.stop_req; });
    return !t.stop_req;
}

// Copy buffer on a page boundary: the client's read callback copies into it,
// and a misaligned destination roughly halves that copy's speed.
class PageBuffer {
public:
    char *data() const { return p_.get(); }
    size_t size() const { return size_; }
    // Grows to at least n bytes (contents are not kept); false when out of memory.
    bool reserve(size_t n)
    {
        if (n <= size_)
            return true;
        const size_t rounded = (n + kPage - 1) / kPage * kPage;
        p_.reset(static_cast<char *>(std::aligned_alloc(kPage, rounded)));
        size_ = p_ ? rounded : 0;
        return p_ != nullptr;
    }

private:
    static constexpr size_t kPage = 4096;
    struct Free {
        void operator()(char *p) const { std::free(p); }
    };
    std::unique_ptr<char, Free> p_;
    size_t size_ = 0;
};

// Moves bytes [offset, size) from rd to wr, obeying stop requests, the test
// control, pacing and the direction's bit-rate limit; keeps the detail live.
template <typename Read, typename Write, typename Checkpoint>
int pump(Session &s, Transfer &t, int64_t offset, int64_t size, Read rd, Write wr, Checkpoint cp)
{
    PageBuffer buf;
    const auto run_start = Clock::now();
    int64_t base_duration, moved = 0, done = offset, since_cp = 0;
    {
        std::lock_guard<std::mutex> lk(t.mu);
        t.det.finishSize = offset;
        base_duration = t.det.durationTime;
    }
    auto last_cp = run_start;
    for (;;) {
        int code;
        if (ctl_take_fail(t.file_id, code))
            return code != 0 ? code : HLVC_E_IO;
        {
            std::lock_guard<std::mutex> lk(t.mu);
            if (t.stop_req)
                return kStopped;
        }
        if (ctl_held(t.file_id)) {
            wait_until(t, Clock::now() + std::chrono::milliseconds(5));
            continue;
        }
        if (done >= size)
            return 0;
        int pace_chunk, pace_delay;
        ctl_pace(pace_chunk, pace_delay);
        size_t n = static_cast<size_t>(std::min<int64_t>(size - done, static_cast<int64_t>(kChunk)));
        if (pace_chunk > 0)
            n = std::min(n, static_cast<size_t>(pace_chunk));
        uint64_t bps = s.opts->bitrate[t.side].load();
        Clock::time_point slot_end{};
        if (bps > 0) {
            // Small steps keep a limited transfer smooth (about 20 per second).
            n = std::min(n, static_cast<size_t>(std::max<uint64_t>(1024, bps / 8 / 20)));
            slot_end = s.limiter[t.side].reserve(n, bps);
        }
        if (buf.size() < n && !buf.reserve(std::min(kChunk, static_cast<size_t>(size - offset))))
            return HLVC_E_IO;
        int got = rd(buf.data(), static_cast<int>(n), done);
        if (got <= 0 || static_cast<size_t>(got) > n)
            return HLVC_E_IO;  // a failed or short read never counts as done
        if (int w = wr(buf.data(), got, done))
            return w;
        // Paying after the step keeps every figure at or below the limit.
        if (bps > 0 && !wait_until(t, slot_end))
            return kStopped;
        done += got;
        moved += got;
        since_cp += got;
        auto now = Clock::now();
        double secs = std::chrono::duration<double>(now - run_start).count();
        {
            std::lock_guard<std::mutex> lk(t.mu);
            FileTransferDetail &d = t.det;
            d.finishSize = done;
            d.lastTime = now_s();
            d.durationTime = base_duration + static_cast<int64_t>(secs);
            d.bitrate = secs > 0.001 ? static_cast<int64_t>(static_cast<double>(moved) * 8.0 / secs) : 0;
            d.percent = static_cast<float>(static_cast<double>(done) * 100.0 / static_cast<double>(size));
            d.remainTime = d.bitrate > 0 ? (size - done) * 8 / d.bitrate : 0;
        }
        if (since_cp >= kCheckpointBytes || now - last_cp >= std::chrono::seconds(1)) {
            cp(done);
            since_cp = 0;
            last_cp = now;
        }
        if (pace_delay > 0 && !wait_until(t, now + std::chrono::milliseconds(pace_delay)))
            return kStopped;
    }
}

int64_t current_done(Transfer &t)
{
    std::lock_guard<std::mutex> lk(t.mu);
    return t.det.finishSize;
}

int run_upload(Session &s, Transfer &t, const IOCallbackTable &io)
{
    const FileRow &r = t.row;
    auto nothing = [](char *, int, int64_t) { return 0; };
    auto no_write = [](const char *, int, int64_t) { return 0; };
    auto no_cp = [](int64_t) {};
    if (r.type == 0) {  // a folder entry carries no bytes
        int rc = pump(s, t, 0, 0, nothing, no_write, no_cp);
        return rc == 0 ? store_set_stored(s, r.id, 0, true) : rc;
    }
    if (!io.Open || !io.Read || !io.Close)
        return HLVC_E_IO;
    char blob[4096];
    if (hks_blob_path(s.dir.c_str(), r.id.c_str(), blob, sizeof blob) != 0)
        return HLVC_E_STORE;
    int fd = open(blob, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0)
            close(fd);
        return HLVC_E_STORE;
    }
    // Resume where both the index and the blob agree.
    int64_t offset = std::max<int64_t>(0, std::min({r.stored, static_cast<int64_t>(st.st_size), r.size}));
    if (st.st_size != offset && ftruncate(fd, offset) != 0) {
        close(fd);
        return HLVC_E_STORE;
    }
    // The rest of the blob's space reserved at once: the file system then
    // reserves nothing per block written. Its length stays what was stored;
    // where reserving is not supported the writes reserve as they go.
    if (r.size > offset)
        (void)fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, r.size - offset);
    void *fh = io.Open(r.abs_path.c_str(), r.composition, offset, io.context);
    if (!fh) {
        close(fd);
        return HLVC_E_IO;
    }
    int rc = pump(
        s, t, offset, r.size,
        [&](char *buf, int n, int64_t) { return io.Read(fh, buf, n, io.context); },
        [&](const char *buf, int n, int64_t pos) {
            for (int w = 0; w < n;) {
                ssize_t k = pwrite(fd, buf + w, static_cast<size_t>(n - w), pos + w);
                if (k <= 0)
                    return static_cast<int>(HLVC_E_STORE);
                w += static_cast<int>(k);
            }
            return 0;
        },
        [&](int64_t done) { store_set_stored(s, r.id, done, false); });
    io.Close(fh, io.context);
    close(fd);
    int64_t done = current_done(t);
    int st_rc = store_set_stored(s, r.id, done, rc == 0 && done == r.size);
    return rc != 0 ? rc : st_rc;
}

int run_download(Session &s, Transfer &t, const IOCallbackTable &io)
{
    const FileRow &r = t.row;
    const std::string folder = download_folder(t.dest_dir, r);
    FileTransferDetail det;
    {
        std::lock_guard<std::mutex> lk(t.mu);
        det = t.det;
    }
    if (r.type == 0) {  // a folder entry: the folder itself
        auto nothing = [](char *, int, int64_t) { return 0; };
        auto no_write = [](const char *, int, int64_t) { return 0; };
        int rc = pump(s, t, 0, 0, nothing, no_write, [](int64_t) {});
        if (rc == 0 && make_dirs(folder) != 0)
            rc = HLVC_E_IO;
        return rc;
    }
    if (!io.Create || !io.Stat || !io.Open || !io.Write || !io.Close || !io.Delete)
        return HLVC_E_IO;
    const std::string final_path = folder + "/" + safe_name(r.name, r.id);
    const std::string partial = folder + "/" + r.id + ".halvo";
    if (final_path.size() >= KARST_PATH_MAX || partial.size() >= KARST_PATH_MAX)
        return HLVC_E_IO;
    {
        std::lock_guard<std::mutex> lk(s.tr_mu);
        s.partials[r.id] = partial;
    }

    // Only permission bits of another user's mode; the owner keeps write
    // access to the partial so a resume can reopen it.
    const int perm = r.mode & 0777;
    const int create_mode = perm == 0 ? 0644 : (perm | 0600);
    int64_t have = 0, len = 0;
    if (io.Stat(partial.c_str(), &len, io.context) == 0 && len >= 0 && len <= r.size) {
        have = len;
    } else {
        io.Delete(partial.c_str(), io.context);
        if (io.Create(partial.c_str(), create_mode, r.size, io.context) != 0)
            return HLVC_E_IO;
    }
    char blob[4096];
    if (hks_blob_path(s.dir.c_str(), r.id.c_str(), blob, sizeof blob) != 0)
        return HLVC_E_STORE;
    int fd = open(blob, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return HLVC_E_STORE;
    void *fh = io.Open(partial.c_str(), r.composition, have, io.context);
    if (!fh) {
        close(fd);
        return HLVC_E_IO;
    }
    int rc = pump(
        s, t, have, r.size,
        [&](char *buf, int n, int64_t pos) {
            ssize_t k = pread(fd, buf, static_cast<size_t>(n), pos);
            return k > 0 ? static_cast<int>(k) : -1;
        },
        [&](const char *buf, int n, int64_t) {
            return io.Write(fh, buf, n, io.context) == n ? 0 : static_cast<int>(HLVC_E_IO);
        },
        [&](int64_t) {
            std::lock_guard<std::mutex> lk(t.mu);
            udb_progress(s, r.id, t.det, 1, 0);
        });
    if (io.Close(fh, io.context) != 0 && rc == 0)
        rc = HLVC_E_IO;
    close(fd);
    if (rc != 0)
        return rc;

    std::string local = final_path;
    if (r.composition == 4) {
        // A merged container unpacks into its folder; its members' names
        // cannot leave it (libkarst refuses parent-folder parts).
        if (mfile_unzip(partial.c_str(), r.size, folder.c_str()) != 0)
            return HLVC_E_IO;
        io.Delete(partial.c_str(), io.context);
        local = partial;
    } else {
        if (rename(partial.c_str(), final_path.c_str()) != 0)
            return HLVC_E_IO;
        if (perm != 0 && perm != create_mode)
            chmod(final_path.c_str(), static_cast<mode_t>(perm));
    }
    {
        std::lock_guard<std::mutex> lk(s.tr_mu);
        s.partials.erase(r.id);
    }
    {
        std::lock_guard<std::mutex> lk(t.mu);
        det = t.det;
    }
    det.finishTime = now_s();
    udb_finish(s, r.id, local, det);
    return 0;
}

void finish(const std::shared_ptr<Session> &s, const std::shared_ptr<Transfer> &t, const IOCallbackTable &io, int rc)
{
    const bool up = t->side == HLVC_SIDE_SEND;
    int type = rc == 0 ? (up ? HLVC_EVT_UPLOAD_FINISH : HLVC_EVT_DOWNLOAD_FINISH)
               : rc == kStopped ? (up ? HLVC_EVT_UPLOAD_STOP_REQUEST : HLVC_EVT_DOWNLOAD_STOP_REQUEST)
                                : (up ? HLVC_EVT_UPLOAD_STOP : HLVC_EVT_DOWNLOAD_STOP);
    int error = (rc == 0 || rc == kStopped) ? 0 : rc;
    FileTransferDetail det;
    bool forget;
    {
        std::lock_guard<std::mutex> lk(t->mu);
        FileTransferDetail &d = t->det;
        d.lastTime = now_s();
        d.state = rc == 0 ? 2 : 3;
        if (rc == 0) {
            d.finishTime = d.lastTime;
            d.percent = 100.0f;
            d.remainTime = 0;
        }
        det = d;
        forget = t->forget;
    }
    if (!up && rc != 0)
        udb_progress(*s, t->file_id, det, 3, error);
    std::string partial;
    if (forget) {  // reset while running: nothing of this download stays
        {
            std::lock_guard<std::mutex> lk(s->tr_mu);
            auto it = s->partials.find(t->file_id);
            if (it != s->partials.end()) {
                partial = it->second;
                s->partials.erase(it);
            }
        }
        if (!partial.empty() && io.Delete)
            io.Delete(partial.c_str(), io.context);
        udb_delete(*s, t->file_id);
    }
    log_line(*s->opts, true, 3, "%s %s ended: event %d error %d", up ? "upload" : "download", t->file_id.c_str(),
             type, error);
    std::lock_guard<std::mutex> lk(s->tr_mu);
    if (forget)
        s->details[t->side].erase(t->file_id);
    else
        s->details[t->side][t->file_id] = det;
    s->running[t->side].erase(t->file_id);
    s->graveyard.push_back(std::move(t->th));
    // Posted under the transfer lock, so a restart's start event can only follow it.
    s->post(type, t->file_id, error);
    s->tr_cv.notify_all();
}

void worker(std::shared_ptr<Session> s, std::shared_ptr<Transfer> t)
{
    tl_session = s.get();
    IOCallbackTable io;
    {
        std::lock_guard<std::mutex> lk(s->io_mu);
        io = s->io[t->side];
    }
    int rc = t->side == HLVC_SIDE_SEND ? run_upload(*s, *t, io) : run_download(*s, *t, io);
    finish(s, t, io, rc);
}

}  // namespace

int start_transfer(const std::shared_ptr<Session> &s, int side, const std::string &id, const std::string &dest)
{
    s->reap();
    if (!valid_id(id))
        return HLVC_E_INVALID;
    int code;
    if (ctl_take_start_answer(id, code) && code != 0)
        return code;
    {
        std::lock_guard<std::mutex> lk(s->io_mu);
        if (!s->io_set[side])
            return HLVC_E_IO;
    }
    auto t = std::make_shared<Transfer>();
    t->file_id = id;
    t->side = side;
    t->dest_dir = dest;
    std::string sender;
    if (side == HLVC_SIDE_SEND) {
        if (int rc = store_get_file(*s, id, t->row, &sender, nullptr, nullptr))
            return rc;
        if (sender != s->user_id)
            return HLVC_E_NOT_PERMITTED;
        if (t->row.complete)
            return HLVC_E_DONE;
    } else {
        int dl = store_downloadable(*s, id, t->row);
        if (dl < 0)
            return HLVC_E_STORE;
        if (dl == 0)
            return HLVC_E_NOT_DOWNLOADABLE;
        FileTransferDetail rec;
        std::string local;
        int state = 0;
        if (t->row.composition != 4 && t->row.type != 0 && udb_read(*s, id, rec, nullptr, &local, &state) &&
            state == 2 && access(local.c_str(), F_OK) == 0)
            return HLVC_E_DONE;
    }
    const int64_t now = now_s();
    std::lock_guard<std::mutex> lk(s->tr_mu);
    if (s->tr_closing)
        return HLVC_E_NO_SESSION;
    if (s->running[side].count(id))
        return HLVC_E_BUSY;
    FileTransferDetail &d = t->det;
    put_text(d.fileId, sizeof d.fileId, id);
    auto prev = s->details[side].find(id);
    if (prev != s->details[side].end() && prev->second.state != 2) {
        // A restart continues the file's clock; the time in between was a pause.
        d.startTime = prev->second.startTime;
        d.durationTime = prev->second.durationTime;
        d.totalPauseTime = prev->second.totalPauseTime + std::max<int64_t>(0, now - prev->second.lastTime);
    } else {
        d.startTime = now;
    }
    d.lastTime = now;
    d.state = 1;
    try {
        t->th = std::thread(worker, s, t);
    } catch (...) {
        return HLVC_E_BUSY;
    }
    s->running[side][id] = t;
    if (side == HLVC_SIDE_RECEIVE && t->row.type != 0)
        udb_start(*s, t->row, download_folder(dest, t->row) + "/", dest, d);
    s->post(start_event(side), id, 0);
    log_line(*s->opts, true, 3, "%s %s started", side == HLVC_SIDE_SEND ? "upload" : "download", id.c_str());
    return HLVC_OK;
}

int stop_transfer(Session &s, int side, const std::string &id)
{
    if (!valid_id(id))
        return HLVC_E_INVALID;
    std::lock_guard<std::mutex> lk(s.tr_mu);
    auto it = s.running[side].find(id);
    if (it == s.running[side].end())
        return HLVC_E_NOT_FOUND;
    std::lock_guard<std::mutex> tl(it->second->mu);
    it->second->stop_req = true;
    it->second->cv.notify_all();
    return HLVC_OK;
}

int transfer_details(Session &s, int side, const char *ids, int count, FileTransferDetail *out, int *outCount)
{
    const int cap = *outCount;
    int n = 0;
    for (int i = 0; i < count && n < cap; ++i) {
        std::string id = id_at(ids, i);
        if (id.empty())
            continue;
        FileTransferDetail d{};
        bool have = false;
        {
            std::lock_guard<std::mutex> lk(s.tr_mu);
            auto r = s.running[side].find(id);
            if (r != s.running[side].end()) {
                std::lock_guard<std::mutex> tl(r->second->mu);
                d = r->second->det;
                have = true;
            } else {
                auto it = s.details[side].find(id);
                if (it != s.details[side].end()) {
                    d = it->second;
                    have = true;
                }
            }
        }
        if (!have && side == HLVC_SIDE_RECEIVE) {
            have = udb_read(s, id, d, nullptr, nullptr, nullptr);
        } else if (!have) {
            // An upload of an earlier session: what the store holds of it.
            FileRow row;
            if (store_get_file(s, id, row, nullptr, nullptr, nullptr) == HLVC_OK) {
                put_text(d.fileId, sizeof d.fileId, id);
                d.finishSize = row.stored;
                d.state = row.complete ? 2 : 0;
                d.percent = row.complete ? 100.0f
                            : row.size > 0 ? static_cast<float>(static_cast<double>(row.stored) * 100.0 /
                                                                static_cast<double>(row.size))
                                           : 0.0f;
                have = true;
            }
        }
        if (have)
            out[n++] = d;
    }
    *outCount = n;
    return HLVC_OK;
}

int reset_details(Session &s, const char *ids, int count)
{
    for (int i = 0; i < count; ++i) {
        std::string id = id_at(ids, i);
        if (id.empty())
            continue;
        ctl_record_reset(id);
        std::string partial;
        {
            std::lock_guard<std::mutex> lk(s.tr_mu);
            auto r = s.running[HLVC_SIDE_RECEIVE].find(id);
            if (r != s.running[HLVC_SIDE_RECEIVE].end()) {
                // Its worker drops details and partial when it ends.
                std::lock_guard<std::mutex> tl(r->second->mu);
                r->second->forget = true;
                r->second->stop_req = true;
                r->second->cv.notify_all();
                continue;
            }
            s.details[HLVC_SIDE_RECEIVE].erase(id);
            auto it = s.partials.find(id);
            if (it != s.partials.end()) {
                partial = it->second;
                s.partials.erase(it);
            }
        }
        FileTransferDetail d;
        if (partial.empty())
            udb_read(s, id, d, &partial, nullptr, nullptr);
        if (!partial.empty())
            unlink(partial.c_str());
        udb_delete(s, id);
    }
    return HLVC_OK;
}

}  // namespace hk
