// Shared pieces of the halvokit tests (and its benchmark): temporary
// folders, a store with users, client-like I/O callbacks and an event
// recorder.
#pragma once

#include "halvokit.h"
#include "halvokit_control.h"
#include "karst.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace hkt {

struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
};

void write_file(const std::string &path, const std::string &content, int mode = 0644);
std::string read_file(const std::string &path);
bool exists(const std::string &path);
std::string pattern(size_t n, unsigned seed);

// I/O callbacks as the client installs them: plain files through stdio,
// merged containers through libkarst.
struct TestIO {
    std::mutex mu;
    std::map<std::string, std::vector<mfile_item>> containers;  // key: container abs_path
    std::vector<std::pair<int, int64_t>> opens;                 // kind, offset of every open
    std::set<std::thread::id> threads;
    std::function<void()> on_read;  // runs inside every read callback
    std::atomic<int> calls{0};

    IOCallbackTable table(int side);
    void note();
};

struct Ev {
    int type;
    std::string file, pkg, project;
    int error;
};

struct Recorder {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Ev> evs;
    std::set<std::thread::id> threads;
    std::function<void(const Ev &)> hook;  // runs inside the notifier, no recorder lock held

    static int notify(void *h, int type, void *rec, void *ctx);
    bool wait(const std::function<bool(const std::vector<Ev> &)> &pred, int ms = 120000);
    bool wait_count(int type, const std::string &file, int n, int ms = 120000);
    int count(int type, const std::string &file = "");
    std::vector<Ev> snapshot();
};

// A thread that is always joined when it goes out of scope, also when an
// ASSERT returns early; `before_join` runs first (e.g. to end its loop or
// release what it waits for), once.
class ScopedThread {
public:
    explicit ScopedThread(std::function<void()> body, std::function<void()> before_join = {});
    ~ScopedThread();
    ScopedThread(const ScopedThread &) = delete;
    ScopedThread &operator=(const ScopedThread &) = delete;
    void join();

private:
    std::function<void()> before_join_;
    std::thread th_;
};

// A store root with one server address and its users.
struct Server {
    TempDir root;
    std::string domain = "127.0.0.1";
    int port;
    Server();
    void add_user(const std::string &uid, const std::string &account, const std::string &token);
    std::string dir() const;
    // Ids of a package's files in creation order.
    std::vector<std::string> file_ids(const std::string &pkg) const;
    void sql(const std::string &statement) const;
    int64_t query_int(const std::string &sql, const std::string &arg) const;
};

// A server with the users ua (alice, tok-a) and ub (bob, tok-b); the test
// control is reset around it.
struct TwoUserServer : Server {
    TwoUserServer();
    ~TwoUserServer();
};

// One activated session with I/O callbacks, download records and notifier.
struct Client {
    Server &server;
    HLVC_HANDLE h = nullptr;
    TestIO io;
    Recorder rec;
    TempDir local;
    std::string udb;
    int active = -1;
    Client(Server &s, const std::string &token, bool notifier = true);
    ~Client();
    // A package of the given entries for the receivers; returns its id.
    std::string package(std::vector<FileEnt> ents, const std::vector<std::string> &receivers);
};

FileEnt file_ent(const std::string &abs, const std::string &pkg_path, int64_t size);
FileEnt folder_ent(const std::string &name, const std::string &pkg_path);
// A merged container of the given local files (names inside: "/" + base name).
FileEnt container_ent(TestIO &io, const std::vector<std::string> &files, const std::string &key);

}  // namespace hkt
