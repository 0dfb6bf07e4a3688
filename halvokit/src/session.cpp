// A user session: event delivery in order on one dispatcher thread, a
// watcher that raises event 512 for new packages, and the close that joins
// every thread of the session.
#include "internal.h"

#include "hk_store.h"

#include <cstring>

namespace hk {

thread_local Session *tl_session = nullptr;

Session::~Session()
{
    udb_close(*this);
    if (db)
        hks_close(db);
}

void Session::post(int type, const std::string &file, int error, const std::string &pkg,
                   const std::string &project)
{
    Event e;
    e.type = type;
    memset(&e.rec, 0, sizeof e.rec);
    put_text(e.rec.fileId, sizeof e.rec.fileId, file);
    put_text(e.rec.pkgId, sizeof e.rec.pkgId, pkg);
    put_text(e.rec.projectId, sizeof e.rec.projectId, project);
    e.rec.error = error;
    std::lock_guard<std::mutex> lk(ev_mu);
    if (closing)
        return;
    events.push_back(e);
    ev_cv.notify_all();
}

void Session::start_threads()
{
    auto self = shared_from_this();
    dispatcher = std::thread([self] { self->dispatch_loop(); });
    watcher = std::thread([self] { self->watch_loop(); });
}

void Session::dispatch_loop()
{
    tl_session = this;
    std::unique_lock<std::mutex> lk(ev_mu);
    for (;;) {
        ev_cv.wait(lk, [this] { return closing || (notifier && !events.empty()); });
        if (closing)
            break;
        Event e = events.front();
        events.pop_front();
        HLVC_Notifier cb = notifier;
        void *ctx = notifier_ctx;
        // The notifier may call back into the library: no lock of ours is held.
        lk.unlock();
        cb(handle, e.type, &e.rec, ctx);
        lk.lock();
    }
}

void Session::watch_loop()
{
    tl_session = this;
    int64_t since;
    {
        std::lock_guard<std::mutex> lk(ev_mu);
        since = last_seq;
    }
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(ev_mu);
            watch_cv.wait_for(lk, std::chrono::milliseconds(opts->poll_ms.load()), [this] { return closing; });
            if (closing)
                return;
        }
        for (const Event &e : store_new_packages(*this, since))
            post(e.type, "", 0, e.rec.pkgId, e.rec.projectId);
    }
}

void Session::reap()
{
    std::vector<std::thread> done;
    {
        std::lock_guard<std::mutex> lk(tr_mu);
        done.swap(graveyard);
    }
    for (auto &t : done)
        t.join();
}

void Session::close()
{
    // Delivery ends first: after this no notifier call is running or can start.
    {
        std::lock_guard<std::mutex> lk(ev_mu);
        closing = true;
        events.clear();
        ev_cv.notify_all();
        watch_cv.notify_all();
    }
    if (dispatcher.joinable())
        dispatcher.join();
    if (watcher.joinable())
        watcher.join();
    // Then every transfer is asked to stop and its worker joined, so no I/O
    // callback runs after the close either.
    {
        std::unique_lock<std::mutex> lk(tr_mu);
        tr_closing = true;
        for (auto &side : running)
            for (auto &kv : side) {
                std::lock_guard<std::mutex> tl(kv.second->mu);
                kv.second->stop_req = true;
                kv.second->cv.notify_all();
            }
        tr_cv.wait(lk, [this] { return running[0].empty() && running[1].empty(); });
    }
    reap();
    log_line(*opts, false, 2, "session of %s closed", user_id.c_str());
}

}  // namespace hk
