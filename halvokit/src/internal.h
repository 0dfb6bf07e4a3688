// Internal types of the HalvoKit stand-in; nothing here is exported.
#pragma once

#include "halvokit.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;

namespace hk {

constexpr const char *kLibraryVersion = "0.1.0";
constexpr const char *kEngineVersion = "0.1.0";

int64_t now_s();

// Text of a fixed-size field, never reading past its width.
std::string field_text(const char *src, size_t width);
// Copies text into a fixed-size field: zero-filled, cut at width - 1 bytes.
void put_text(char *dst, size_t width, const std::string &text);
// The i-th id of a block array, or "" when it is not a valid id.
std::string id_at(const char *ids, int i);
bool valid_id(const std::string &id);
// A safe single path component: no "/", not "." or "..", no control bytes.
bool safe_component(const std::string &name);
std::string random_id(const char *prefix);

// Options of a handle; read by its sessions while they run.
struct Options {
    std::atomic<int> log_level{1};
    std::atomic<uint64_t> bitrate[2]{{0}, {0}};
    std::atomic<int> encryption{0}, mtu{0}, digest{0}, backend{0};
    std::atomic<int> poll_ms{500};
    std::mutex text_mu;
    std::string client_log, engine_log, store_root;
};

void log_line(Options &opts, bool engine, int level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// One row of the store's files table.
struct FileRow {
    std::string id, package_id, project_id, name, path, abs_path, digest;
    int composition = 0, type = 0, mode = 0, digest_method = 0, enc_type = 0, enc_block = 0;
    int64_t size = 0, stored = 0;
    int complete = 0;
};

struct Event {
    int type;
    NotifierEvent rec;
};

// Shares one direction's bandwidth between its transfers.
class RateLimiter {
public:
    // Books `bytes` at `bps` bits per second; the caller moves them and then
    // waits until the returned end of its slot.
    std::chrono::steady_clock::time_point reserve(uint64_t bytes, uint64_t bps);

private:
    std::mutex mu_;
    std::chrono::steady_clock::time_point next_{};
};

struct Transfer {
    std::string file_id;
    int side = 0;
    std::string dest_dir;
    FileRow row;
    std::mutex mu;
    std::condition_variable cv;
    bool stop_req = false;  // guarded by mu
    bool forget = false;    // reset while running: drop details and partial at the end
    FileTransferDetail det{};
    std::thread th;
};

struct Session : std::enable_shared_from_this<Session> {
    HlvcHandle *handle = nullptr;
    std::shared_ptr<Options> opts;
    std::string dir, user_id, account;

    std::mutex db_mu;
    sqlite3 *db = nullptr;
    std::mutex udb_mu;
    sqlite3 *udb = nullptr;

    std::mutex ev_mu;
    std::condition_variable ev_cv, watch_cv;
    std::deque<Event> events;
    HLVC_Notifier notifier = nullptr;
    void *notifier_ctx = nullptr;
    bool closing = false;
    int64_t last_seq = 0;
    std::thread dispatcher, watcher;

    std::mutex io_mu;
    IOCallbackTable io[2]{};
    bool io_set[2]{false, false};

    std::mutex tr_mu;
    std::condition_variable tr_cv;
    bool tr_closing = false;
    std::map<std::string, std::shared_ptr<Transfer>> running[2];
    std::map<std::string, FileTransferDetail> details[2];
    std::map<std::string, std::string> partials;  // receive side: partial file per id
    std::vector<std::thread> graveyard;
    RateLimiter limiter[2];

    ~Session();
    void post(int type, const std::string &file, int error, const std::string &pkg = "",
              const std::string &project = "");
    void start_threads();
    void close();  // stops and joins everything; no callback after it returns
    void reap();   // joins finished workers

private:
    void dispatch_loop();
    void watch_loop();
};

// The thread-local session of a library thread (dispatcher, watcher, worker).
extern thread_local Session *tl_session;

// ---- store (store_ops.cpp); each takes the session's db_mu itself -------
int store_lookup_user(sqlite3 *db, const std::string &token, std::string &uid, std::string &account);
int64_t store_max_seq(Session &s);
std::vector<Event> store_new_packages(Session &s, int64_t &since);
int store_create_package(Session &s, const std::string &project, const std::string &title,
                         const std::string &notes, const ReceiverEnt *rcv, int rcount,
                         const FileEnt *files, int fcount, int filesNumFile, int dirNumEmpty,
                         PackageRecord_t *out);
int store_get_file(Session &s, const std::string &id, FileRow &row, std::string *sender,
                   bool *receiver, bool *open_pkg);
int store_set_stored(Session &s, const std::string &id, int64_t stored, bool complete);
int store_package_info(Session &s, const std::string &pkg, PackageRecord_t *out);
// 1 when the session's user may receive the file now (row filled), 0 when not, <0 store error.
int store_downloadable(Session &s, const std::string &id, FileRow &row);
void fill_filestat(const FileRow &row, FileStat_t *out);

// ---- user database: file_download (usrdb.cpp) ---------------------------
int udb_open(Session &s, const std::string &path);
void udb_close(Session &s);
void udb_start(Session &s, const FileRow &row, const std::string &folder, const std::string &dest,
               const FileTransferDetail &det);
void udb_progress(Session &s, const std::string &id, const FileTransferDetail &det, int state, int error);
void udb_finish(Session &s, const std::string &id, const std::string &local, const FileTransferDetail &det);
void udb_delete(Session &s, const std::string &id);
// Detail and partial path from the record; false when there is none.
bool udb_read(Session &s, const std::string &id, FileTransferDetail &det, std::string *partial,
              std::string *local, int *state);

// ---- transfers (transfer.cpp) -------------------------------------------
int start_transfer(const std::shared_ptr<Session> &s, int side, const std::string &id, const std::string &dest);
int stop_transfer(Session &s, int side, const std::string &id);
int transfer_details(Session &s, int side, const char *ids, int count, FileTransferDetail *out, int *outCount);
int reset_details(Session &s, const char *ids, int count);

// ---- control (control.cpp) ----------------------------------------------
bool ctl_take_start_answer(const std::string &id, int &code);
bool ctl_take_fail(const std::string &id, int &code);
bool ctl_held(const std::string &id);
void ctl_pace(int &chunk, int &delay_ms);
int ctl_downloadable(const std::string &id);
void ctl_record_batch(int n);
void ctl_record_reset(const std::string &id);
// Counts the ids of a transfer-detail query and holds it while gated.
void ctl_detail_query(const char *ids, int count);
void register_session(const std::shared_ptr<Session> &s);

}  // namespace hk

struct HlvcHandle {
    std::mutex mu;  // server address, session pointer
    int https = 0;
    std::string domain;
    int port = 0;
    std::shared_ptr<hk::Options> opts = std::make_shared<hk::Options>();
    std::shared_ptr<hk::Session> session;
    std::mutex op_mu;  // one activation or close at a time
};
