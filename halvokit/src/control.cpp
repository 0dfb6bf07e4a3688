// Test control (halvokit_control.h): process-wide settings keyed by file id,
// records of what the client asked, and the registry of live sessions that
// injected events go to.
#include "internal.h"
#include "halvokit_control.h"

#include "hk_store.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <set>

namespace hk {
namespace {

// Holds test settings and records in one process-wide state that connects two sides. The exported
// hlvc_ctl_ calls write the settings and read the records back, while the hk::ctl_ functions let
// the library consult the settings and add to the records. Both sides take mu for each access to
// the state. Start answers and fail codes are used up by the first query for their id, whereas
// holds, pacing and downloadable overrides stay until changed or reset. Sessions are kept as weak
// pointers, so being registered does not keep a session alive.
struct Control {
    std::mutex mu;
    std::map<std::string, int> start_answer, fail, downloadable;
    std::set<std::string> held;
    int pace_chunk = 0, pace_delay = 0;
    std::vector<int> batches;
    std::vector<std::string> resets;
    std::vector<std::weak_ptr<Session>> sessions;
    // Detail queries: held while details_gated, counted per asked id.
    std::condition_variable details_cv;
    bool details_gated = false;
    int details_waiting = 0;
    std::map<std::string, int> detail_asks;
};

// The function-local static is built on first use, and C++ makes that construction thread-safe.
// The reference comes back unlocked, so callers take mu before touching any field.
Control &ctl()
{
    static Control c;
    return c;
}

// Removes the entry it finds, so a code serves one call. The caller must hold mu, and code is left
// unchanged when the result is false.
bool take(std::map<std::string, int> &m, const std::string &id, int &code)
{
    auto it = m.find(id);
    if (it == m.end())
        return false;
    code = it->second;
    m.erase(it);
    return true;
}

// Cuts the client's string at 4096 bytes before it becomes a map key or an event field.
std::string text(const char *s)
{
    return field_text(s, 4096);
}

}  // namespace

bool ctl_take_start_answer(const std::string &id, int &code)
{
    std::lock_guard<std::mutex> lk(ctl().mu);
    return take(ctl().start_answer, id, code);
}

bool ctl_take_fail(const std::string &id, int &code)
{
    std::lock_guard<std::mutex> lk(ctl().mu);
    return take(ctl().fail, id, code);
}

bool ctl_held(const std::string &id)
{
    std::lock_guard<std::mutex> lk(ctl().mu);
    return ctl().held.count(id) != 0;
}

// Both values are read under one lock, so they come from the same hlvc_ctl_pace call and never mix
// two settings.
void ctl_pace(int &chunk, int &delay_ms)
{
    std::lock_guard<std::mutex> lk(ctl().mu);
    chunk = ctl().pace_chunk;
    delay_ms = ctl().pace_delay;
}

// Returns -1 when no override is set, which sends store_downloadable to its ordinary rule.
int ctl_downloadable(const std::string &id)
{
    std::lock_guard<std::mutex> lk(ctl().mu);
    auto it = ctl().downloadable.find(id);
    return it == ctl().downloadable.end() ? -1 : it->second;
}

void ctl_record_batch(int n)
{
    std::lock_guard<std::mutex> lk(ctl().mu);
    ctl().batches.push_back(n);
}

void ctl_record_reset(const std::string &id)
{
    std::lock_guard<std::mutex> lk(ctl().mu);
    ctl().resets.push_back(id);
}

void ctl_detail_query(const char *ids, int count)
{
    std::unique_lock<std::mutex> lk(ctl().mu);
    auto &c = ctl();
    // Counting comes before the gate, so hlvc_ctl_detail_asks already sees a query that is still
    // held. An id listed twice counts twice, and invalid ids are skipped.
    for (int i = 0; i < count; ++i) {
        std::string id = id_at(ids, i);
        if (!id.empty())
            ++c.detail_asks[id];
    }
    if (!c.details_gated)
        return;
    ++c.details_waiting;
    // This condition variable serves both directions: it tells hlvc_ctl_wait_gated_details that a
    // query has arrived, and it tells held queries that the gate has changed. With both kinds of
    // waiter on it, notify_all is needed.
    c.details_cv.notify_all();
    // Waiting releases mu, without which no other control call could get in to open the gate. A
    // query that wakes to find the gate closed again goes on waiting.
    c.details_cv.wait(lk, [&] { return !c.details_gated; });
    --c.details_waiting;
}

void register_session(const std::shared_ptr<Session> &s)
{
    std::lock_guard<std::mutex> lk(ctl().mu);
    auto &v = ctl().sessions;
    // Dropping expired entries on each registration keeps the list from growing with sessions that
    // are gone.
    v.erase(std::remove_if(v.begin(), v.end(), [](const std::weak_ptr<Session> &w) { return w.expired(); }), v.end());
    v.push_back(s);
}

}  // namespace hk

using hk::ctl;

extern "C" {

// Live sessions stay registered. details_waiting is not zeroed either, because each held query
// released here still subtracts itself on its way out.
HLVC_API void hlvc_ctl_reset(void)
{
    std::lock_guard<std::mutex> lk(ctl().mu);
    auto &c = ctl();
    c.start_answer.clear();
    c.fail.clear();
    c.downloadable.clear();
    c.held.clear();
    c.pace_chunk = c.pace_delay = 0;
    c.batches.clear();
    c.resets.clear();
    c.detail_asks.clear();
    c.details_gated = false;
    c.details_cv.notify_all();
}

HLVC_API void hlvc_ctl_set_start_answer(const char *fileId, int code)
{
    std::lock_guard<std::mutex> lk(ctl().mu);
    ctl().start_answer[hk::text(fileId)] = code;
}

HLVC_API void hlvc_ctl_fail(const char *fileId, int code)
{
    std::lock_guard<std::mutex> lk(ctl().mu);
    ctl().fail[hk::text(fileId)] = code;
}

HLVC_API void hlvc_ctl_hold(const char *fileId, int on)
{
    std::lock_guard<std::mutex> lk(ctl().mu);
    if (on)
        ctl().held.insert(hk::text(fileId));
    else
        ctl().held.erase(hk::text(fileId));
}

// Negative arguments are stored as 0.
HLVC_API void hlvc_ctl_pace(int chunkBytes, int delayMs)
{
    std::lock_guard<std::mutex> lk(ctl().mu);
    ctl().pace_chunk = std::max(0, chunkBytes);
    ctl().pace_delay = std::max(0, delayMs);
}

// A negative state removes the override, 0 stores 0 and any positive value stores 1, so 5 reads
// back as 1.
HLVC_API void hlvc_ctl_set_downloadable(const char *fileId, int state)
{
    std::lock_guard<std::mutex> lk(ctl().mu);
    if (state < 0)
        ctl().downloadable.erase(hk::text(fileId));
    else
        ctl().downloadable[hk::text(fileId)] = state ? 1 : 0;
}

// A null userId addresses every live session. The result counts the sessions addressed, not the
// events delivered, since a session that is closing drops the event in post.
HLVC_API int hlvc_ctl_inject_event(const char *userId, int type, int error, const char *pkgId,
                                   const char *projectId, const char *fileId)
{
    // Strong references are gathered under mu and the posts run after it is released. The control
    // mutex is therefore never held while post takes a session's ev_mu, and no target can be
    // destroyed before its post returns.
    std::vector<std::shared_ptr<hk::Session>> targets;
    {
        std::lock_guard<std::mutex> lk(ctl().mu);
        for (auto &w : ctl().sessions)
            if (auto s = w.lock())
                if (!userId || s->user_id == userId)
                    targets.push_back(s);
    }
    for (auto &s : targets)
        s->post(type, hk::text(fileId), error, hk::text(pkgId), hk::text(projectId));
    return static_cast<int>(targets.size());
}

// Returns the full number of records even if fewer fit: with 5 records and max 3, three sizes are
// copied and 5 is returned. A null sizes just asks for the number.
HLVC_API int hlvc_ctl_downloadable_batches(int *sizes, int max)
{
    std::lock_guard<std::mutex> lk(ctl().mu);
    const auto &b = ctl().batches;
    for (int i = 0; sizes && i < max && i < static_cast<int>(b.size()); ++i)
        sizes[i] = b[static_cast<size_t>(i)];
    return static_cast<int>(b.size());
}

HLVC_API int hlvc_ctl_reset_ids(char *ids, int max)
{
    std::lock_guard<std::mutex> lk(ctl().mu);
    const auto &r = ctl().resets;
    // ids is one flat block of HLVC_ID_SIZE slots, so record 2 starts at byte 2 * HLVC_ID_SIZE.
    for (int i = 0; ids && i < max && i < static_cast<int>(r.size()); ++i)
        hk::put_text(ids + static_cast<size_t>(i) * HLVC_ID_SIZE, HLVC_ID_SIZE, r[static_cast<size_t>(i)]);
    return static_cast<int>(r.size());
}

HLVC_API void hlvc_ctl_gate_details(int on)
{
    std::lock_guard<std::mutex> lk(ctl().mu);
    ctl().details_gated = on != 0;
    ctl().details_cv.notify_all();
}

// Returns the number of queries held when the wait ends, so a result below count means the time
// ran out.
HLVC_API int hlvc_ctl_wait_gated_details(int count, int timeoutMs)
{
    std::unique_lock<std::mutex> lk(ctl().mu);
    auto &c = ctl();
    c.details_cv.wait_for(lk, std::chrono::milliseconds(std::max(0, timeoutMs)),
                          [&] { return c.details_waiting >= count; });
    return c.details_waiting;
}

HLVC_API int hlvc_ctl_detail_asks(const char *fileId)
{
    std::lock_guard<std::mutex> lk(ctl().mu);
    auto it = ctl().detail_asks.find(hk::text(fileId));
    return it == ctl().detail_asks.end() ? 0 : it->second;
}

// Arguments are checked before the store is opened. An empty token is refused, as
// store_lookup_user finds users by token alone. Failures up to the open give -1; after that the
// result of hks_put_user is passed on.
HLVC_API int hlvc_ctl_add_user(const char *root, const char *domain, int port, const char *userId,
                               const char *account, const char *token)
{
    char rootbuf[4096], dir[4096];
    if (!root) {
        if (hks_default_root(rootbuf, sizeof rootbuf) != 0)
            return -1;
        root = rootbuf;
    }
    if (!domain || !userId || !account || !token || !*token || !hk::valid_id(userId) ||
        hks_server_dir(root, domain, port, dir, sizeof dir) != 0)
        return -1;
    sqlite3 *db = nullptr;
    if (hks_open(dir, &db) != 0)
        return -1;
    int rc = hks_put_user(db, userId, account, token);
    hks_close(db);
    return rc;
}

}  // extern "C"
