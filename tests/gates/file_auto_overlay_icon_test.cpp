/*
 * Runs the icon request sender against a scripted companion and checks which requests arrive, in
 * what order and with which numbers. A test queues requests on a FileAutoOverlayIcon, whose own
 * thread sends them one at a time; the companion answers from its script, and replaceable start
 * and quit hooks stand in for launching a real program. State confirmed by a reply is read back
 * through DirectoryIsSuccess and the success signal. Message counters outlive a single icon, so
 * they are reset between tests and between the cases of a table. Objects captured by hooks or
 * slots are declared before the icon, because its thread may call them until its destructor
 * returns.
 */
#include "FakeCompanion.h"
#include "FileAutoOverlayIcon.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

using Clock = std::chrono::steady_clock;
using vbplatform::kOverlayStop;

namespace {

// Measured on the steady clock, so a change of the system time during a test cannot upset a bound.
// Parts of a millisecond are cut off.
long long MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Short waits where nothing answers; an answer may take as long as a
// loaded machine needs.
OverlayTimings FastTimings()
{
    OverlayTimings t;
    t.receiveTimeoutMs = 60000;
    t.companionStartMs = 500;
    t.retryPauseMs = 10;
    t.quitReceiveTimeoutMs = 200;
    return t;
}

// Waits a stop must end: far longer than kStopBoundMs, which is far longer
// than any scheduling delay of a loaded sanitizer build.
OverlayTimings TenMinuteWaits()
{
    OverlayTimings t;
    t.receiveTimeoutMs = 600000;
    t.companionStartMs = 600000;
    t.retryPauseMs = 600000;
    return t;
}
constexpr long long kStopBoundMs = 60000;
// How long a test waits for an event before it fails.
constexpr int kEventBoundMs = 60000;

// Counts the companion hooks; start answers startResult.
struct CountingHooks {
    // Atomic because the hooks run on the overlay thread while the test thread reads the counts
    // and sets the result.
    std::atomic<int> starts{0};
    std::atomic<int> quits{0};
    // What the start hook reports: -1 means nothing was started and leads to the retry pause,
    // while 0 makes the sender wait up to companionStartMs for a companion to come up.
    std::atomic<qint64> startResult{0};
    OverlayCompanionHooks Make()
    {
        // The lambdas keep a pointer to this object, so it must outlive the icon that receives
        // them. The destructor of the icon calls quit too, which is why a plain construct, send
        // and destroy ends with a quit count of 1 and a start count of 0.
        OverlayCompanionHooks h;
        h.start = [this] {
            ++starts;
            return startResult.load();
        };
        h.quit = [this](qint64, int) { ++quits; };
        return h;
    }
};

// Collects reqOverlayParentSuccessIcon from the overlay thread.
struct SuccessSignals {
    std::mutex mutex;
    QStringList paths;
    void Attach(FileAutoOverlayIcon& icon)
    {
        // Connected without a receiver object, so the slot runs directly on the thread that emits,
        // not through an event loop. That is why the list needs the mutex, and why this object has
        // to outlive the icon.
        QObject::connect(&icon, &FileAutoOverlayIcon::reqOverlayParentSuccessIcon, [this](const QString& p) {
            std::lock_guard<std::mutex> lock(mutex);
            paths.append(p);
        });
    }
    QStringList Paths()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return paths;
    }
};

// Polls without running an event loop, which is enough here because the awaited work happens on
// other threads. The condition is tested before the deadline, so one that already holds succeeds
// even with a time-out of 0.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs)
{
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Builds the exact text the sender is expected to produce, including key order and the absence of
// spaces, since the tests compare whole strings. Nothing is escaped, so a path with a quote or
// backslash would not give valid JSON.
std::string Json(quint32 id, const char* path, int type)
{
    return "{\"msgID\":" + std::to_string(id) + ",\"path\":\"" + path + "\",\"type\":" + std::to_string(type) + "}";
}

// The counters belong to the class rather than to an icon, so without the reset a test that
// expects its first message to carry number 0 would depend on the tests run before it.
class OverlaySenderTest : public ::testing::Test {
protected:
    void SetUp() override { FileAutoOverlayIcon::ResetSenderForTests(); }
    void TearDown() override { FileAutoOverlayIcon::ResetSenderForTests(); }
};

}  // namespace

TEST_F(OverlaySenderTest, FirstRequestsCarryCountersAndEmptyPathAsTwoBlanks)
{
    FakeCompanion fake;
    ASSERT_EQ(fake.listenResult(), 0);
    CountingHooks hooks;
    {
        FileAutoOverlayIcon icon(nullptr, FastTimings(), hooks.Make());
        icon.RegisterPath(QStringLiteral("/g"));
        icon.OverlayFileWaitingIcon(QString());
        // Waits for arrival before the scope ends, because the destructor discards requests that
        // are still queued. The closing brace in the pattern makes it match the complete type
        // number.
        ASSERT_TRUE(fake.WaitFor("\"type\":16}", kEventBoundMs));
    }
    // Read after the icon is gone, so the quit request sent by its destructor is part of the list.
    // Port numbers start at 1 and message numbers at 0, and both advance with each of the three
    // requests.
    const std::vector<ReceivedRequest> got = fake.Requests();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].portId, 1);
    EXPECT_EQ(got[0].json, R"({"msgID":0,"path":"/g","type":1})");
    EXPECT_EQ(got[1].portId, 2);
    EXPECT_EQ(got[1].json, R"({"msgID":1,"path":"  ","type":16})");
    EXPECT_EQ(got[2].portId, 3) << "the destructor's quit request";
    EXPECT_EQ(got[2].json, R"({"msgID":2,"path":"  ","type":256})");
    EXPECT_EQ(hooks.quits.load(), 1);
    EXPECT_EQ(hooks.starts.load(), 0);
}

TEST_F(OverlaySenderTest, SuccessRequestReplyTable)
{
    using A = FakeCompanion;
    // One row is a scripted series of replies and its outcome. Reply -2 asks for the request
    // again, up to 4 sends in all; 0 confirms; 5 and an empty reply end the request unconfirmed.
    // Silence is the one case that restarts the companion before the request is sent again.
    struct Case {
        const char* name;
        std::deque<FakeCompanion::Answer> script;
        int sends;  // type-80 requests the companion saw
        bool success;
        int restarts;
    } cases[] = {
        {"0 confirms", {A::Reply("0")}, 1, true, 0},
        {"5 drops", {A::Reply("5")}, 1, false, 0},
        {"empty reply (1) drops", {A::EmptyReply()}, 1, false, 0},
        {"-2 resent up to the bound, then dropped", {A::Reply("-2"), A::Reply("-2"), A::Reply("-2"), A::Reply("-2")}, 4, false, 0},
        {"-2 then 0 confirms", {A::Reply("-2"), A::Reply("-2"), A::Reply("0")}, 3, true, 0},
        {"no reply restarts, then 0", {A::NoReply(), A::Reply("0")}, 2, true, 1},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture resets once per test, but each row expects numbering from 0, so the loop has
        // to reset as well.
        FileAutoOverlayIcon::ResetSenderForTests();
        FakeCompanion fake(c.script);
        ASSERT_EQ(fake.listenResult(), 0);
        CountingHooks hooks;
        SuccessSignals emitted;
        OverlayTimings t = FastTimings();
        // The request nobody answers waits out the time-out; the answer
        // after the restart must still come within it.
        if (c.restarts > 0)
            t.receiveTimeoutMs = 5000;
        FileAutoOverlayIcon icon(nullptr, t, hooks.Make());
        emitted.Attach(icon);
        icon.OverlayFileSuccessIcon(QStringLiteral("/g/f"));
        // Acts as a marker: requests go out in order, one at a time, so once this one arrives the
        // success request before it has been confirmed or dropped and the checks below see its
        // final state.
        icon.RegisterPath(QStringLiteral("/g/after"));
        ASSERT_TRUE(fake.WaitFor("/g/after", kEventBoundMs));

        int sends = 0;
        for (const std::string& j : fake.NonQuitJson())
            sends += j.find("\"type\":80}") != std::string::npos ? 1 : 0;
        EXPECT_EQ(sends, c.sends);
        EXPECT_EQ(icon.DirectoryIsSuccess({QFileInfo(QStringLiteral("/g/f"))}), c.success);
        EXPECT_EQ(emitted.Paths(), c.success ? QStringList{QStringLiteral("/g/f")} : QStringList());
        EXPECT_EQ(hooks.starts.load(), c.restarts);
        // Checked while the icon still exists; its destructor would add one more quit to the
        // count.
        EXPECT_EQ(hooks.quits.load(), c.restarts) << "a restart sends the quit request first";
        if (c.sends == 4) {
            // Every resend is a new request.
            const std::vector<std::string> json = fake.NonQuitJson();
            // The numbers 0 to 3 show that a resend takes a fresh message number instead of
            // repeating the old one.
            for (quint32 i = 0; i < 4; ++i)
                EXPECT_EQ(json[i], Json(i, "/g/f", 80));
        }
    }
}

TEST_F(OverlaySenderTest, SendMessageResultTable)
{
    using A = FakeCompanion;
    // Here the static call is used without an icon, so there is no queue and no restart, and the
    // reply comes back as the result. Leading digits are taken, so "12ab" gives 12; an empty reply
    // gives 1 and silence gives -1. The fifth answer "0" in the bounded row must stay unused:
    // reaching it would give 0 instead of -2.
    struct Case {
        const char* name;
        std::deque<FakeCompanion::Answer> script;
        int result;
        size_t sends;
    } cases[] = {
        {"0", {A::Reply("0")}, 0, 1},
        {"5", {A::Reply("5")}, 5, 1},
        {"digits then text", {A::Reply("12ab")}, 12, 1},
        {"empty reply", {A::EmptyReply()}, 1, 1},
        {"no reply", {A::NoReply()}, -1, 1},
        {"-2 bounded", {A::Reply("-2"), A::Reply("-2"), A::Reply("-2"), A::Reply("-2"), A::Reply("0")}, -2, 4},
        {"-2 once", {A::Reply("-2"), A::Reply("7")}, 7, 2},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileAutoOverlayIcon::ResetSenderForTests();
        FakeCompanion fake(c.script);
        ASSERT_EQ(fake.listenResult(), 0);
        // Only a request nobody answers waits out its time-out; an answer
        // gets all the time a loaded machine may take to give it.
        const int receiveMs = c.result == -1 ? 100 : 60000;
        EXPECT_EQ(FileAutoOverlayIcon::SendMessage(QStringLiteral("/g/f"), kOverlayStop, receiveMs), c.result);
        EXPECT_EQ(fake.Requests().size(), c.sends);
    }
    // The companion of the last row went out of scope with the loop, so this call finds no
    // listener. The result is the same -1 as for a companion that stays silent.
    FileAutoOverlayIcon::ResetSenderForTests();
    EXPECT_EQ(FileAutoOverlayIcon::SendMessage(QStringLiteral("/g/f"), kOverlayStop, 100), -1) << "nobody serves";
}

TEST_F(OverlaySenderTest, MissingCompanionRetriesTheHeadRequestInOrder)
{
    CountingHooks hooks;
    hooks.startResult = -1;  // nothing could be started
    FileAutoOverlayIcon icon(nullptr, FastTimings(), hooks.Make());
    icon.RegisterPath(QStringLiteral("/g"));
    icon.OverlayFileSendingIcon(QStringLiteral("/g/a"));
    icon.OverlayFileSuccessIcon(QStringLiteral("/g/b"));
    // Three starts mean the first request has failed and been tried again several times. The two
    // behind it have to stay queued meanwhile and must not overtake it.
    ASSERT_TRUE(WaitUntil([&] { return hooks.starts.load() >= 3; }, kEventBoundMs));
    EXPECT_EQ(hooks.quits.load(), hooks.starts.load());

    FakeCompanion fake;  // the companion comes up late
    ASSERT_EQ(fake.listenResult(), 0);
    ASSERT_TRUE(fake.WaitFor("/g/b", kEventBoundMs));
    const std::vector<std::string> json = fake.NonQuitJson();
    ASSERT_EQ(json.size(), 3u);
    // Matched from the path onward, which checks order and type but leaves the message number
    // open.
    EXPECT_NE(json[0].find(R"("path":"/g","type":1})"), std::string::npos);
    EXPECT_NE(json[1].find(R"("path":"/g/a","type":48})"), std::string::npos);
    EXPECT_NE(json[2].find(R"("path":"/g/b","type":80})"), std::string::npos);
}

// Holds the sender inside its restart number heldStart of the companion
// until let go, which then answers released; the others start nothing.
struct HeldStart {
    // In the initializer list "released" is the parameter, which hides the flag of the same name;
    // the flag keeps its default of false.
    explicit HeldStart(int heldStart = 2, qint64 released = -1) : held(heldStart), answer(released) {}
    const int held;
    const qint64 answer;
    // Guards the three members below it, which the overlay thread and the test thread share; that
    // is why they need not be atomic.
    std::mutex mutex;
    std::condition_variable changed;
    int starts = 0;
    bool entered = false;
    bool released = false;
    OverlayCompanionHooks Make()
    {
        OverlayCompanionHooks h;
        h.start = [this] {
            std::unique_lock<std::mutex> lock(mutex);
            if (++starts != held)
                return qint64(-1);
            entered = true;
            changed.notify_all();
            // Waiting gives up the mutex, so WaitEntered and Release can take it while the sender
            // is held. The flag is tested before sleeping, so a release that came first is not
            // missed.
            changed.wait(lock, [this] { return released; });
            return answer;
        };
        h.quit = [](qint64, int) {};
        return h;
    }
    bool WaitEntered()
    {
        // Returns at once if the sender is already held. From then on the head request stays in
        // place until Release, so the test can fill the queue and count it without racing the
        // sender.
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(kEventBoundMs), [this] { return entered; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
};

// Once a restart brought no companion, a newer request of a path takes
// the place of the older one that waits (registrations and icons apart);
// the request being sent keeps its place.
TEST_F(OverlaySenderTest, AfterAFailedStartANewerRequestTakesThePlaceOfItsPathsOlderOne)
{
    // With the default of 2, the first start has already failed when the sender is held in the
    // second. That failure is what switches on the replacing of older requests.
    HeldStart held;
    FileAutoOverlayIcon icon(nullptr, FastTimings(), held.Make());
    icon.RegisterPath(QStringLiteral("/g"));
    ASSERT_TRUE(held.WaitEntered());
    icon.OverlayFileWaitingIcon(QStringLiteral("/g/a"));
    icon.OverlayFileWaitingIcon(QStringLiteral("/g/b"));
    icon.OverlayFileSendingIcon(QStringLiteral("/g/a"));
    icon.RegisterPath(QStringLiteral("/g/c"));
    icon.OverlayFileSuccessIcon(QStringLiteral("/g/a"));
    icon.OverlayFileStopIcon(QStringLiteral("/g/b"));
    icon.UnRegisterPath(QStringLiteral("/g/c"));
    icon.OverlayFileSuccessIcon(QStringLiteral("/g"));
    icon.RegisterPath(QStringLiteral("/g"));
    // Traced: /g is being sent (1), /g/a and /g/b are added (3), Sending replaces the entry of
    // /g/a, /g/c is added (4), Success and Stop replace the entries of /g/a and /g/b, and
    // UnRegister replaces the registration of /g/c. The icon for /g is new because a registration
    // does not count as its older request (5), and the last registration is new because the one
    // being sent is left alone (6).
    EXPECT_EQ(icon.QueuedRequests(), 6);

    FakeCompanion fake;
    ASSERT_EQ(fake.listenResult(), 0);
    // Released after the companion listens, so the retry that follows this failed start can reach
    // it.
    held.Release();
    ASSERT_TRUE(WaitUntil([&] { return fake.NonQuitJson().size() >= 6; }, kEventBoundMs));
    // A request reaches the companion before the sender has its reply, so the arrival of the sixth
    // does not yet mean that the queue is empty.
    ASSERT_TRUE(WaitUntil([&] { return icon.QueuedRequests() == 0; }, kEventBoundMs));
    const std::vector<std::string> expected = {
        Json(0, "/g", 1), Json(1, "/g/a", 80), Json(2, "/g/b", 112),
        Json(3, "/g/c", 3), Json(4, "/g", 80), Json(5, "/g", 1),
    };
    // A replacement keeps the place of the request it replaces, so /g/a stays second. Tries that
    // reached nobody use up no number: /g failed before the companion listened and still arrives
    // as 0.
    EXPECT_EQ(fake.NonQuitJson(), expected);
    EXPECT_TRUE(icon.DirectoryIsSuccess({QFileInfo(QStringLiteral("/g/a"))}));
}

// While a companion is being started every request waits for it.
TEST_F(OverlaySenderTest, RequestsWaitingForAStartingCompanionAllGo)
{
    // Held in the very first start, so no start has failed yet and nothing is replaced: the three
    // icons of /g/a stay queued behind the registration, which makes 4. The answer 0 then reports
    // a successful start.
    HeldStart held(1, 0);  // the first start brings one up
    FileAutoOverlayIcon icon(nullptr, FastTimings(), held.Make());
    icon.RegisterPath(QStringLiteral("/g"));
    ASSERT_TRUE(held.WaitEntered());
    icon.OverlayFileWaitingIcon(QStringLiteral("/g/a"));
    icon.OverlayFileSendingIcon(QStringLiteral("/g/a"));
    icon.OverlayFileSuccessIcon(QStringLiteral("/g/a"));
    EXPECT_EQ(icon.QueuedRequests(), 4);
    FakeCompanion fake;
    ASSERT_EQ(fake.listenResult(), 0);
    held.Release();
    ASSERT_TRUE(WaitUntil([&] { return icon.QueuedRequests() == 0; }, kEventBoundMs));
    EXPECT_EQ(fake.NonQuitJson(), (std::vector<std::string>{Json(0, "/g", 1), Json(1, "/g/a", 16),
                                                            Json(2, "/g/a", 48), Json(3, "/g/a", 80)}));
}

// At most kMaxQueuedRequests wait; a newer request of a waiting path still
// takes its place.
TEST_F(OverlaySenderTest, QueueHoldsAtMostItsCap)
{
    constexpr int kCap = FileAutoOverlayIcon::kMaxQueuedRequests;
    HeldStart held;
    FileAutoOverlayIcon icon(nullptr, FastTimings(), held.Make());
    icon.RegisterPath(QStringLiteral("/g"));
    ASSERT_TRUE(held.WaitEntered());
    // The request being sent counts toward the cap, so p0 to p(kCap - 2) fill the remaining places
    // and the later ones are refused. A full queue turns away the newest request rather than
    // pushing out an old one.
    for (int i = 0; i < kCap + 500; ++i)
        icon.OverlayFileWaitingIcon(QStringLiteral("/g/p%1").arg(i));
    EXPECT_EQ(icon.QueuedRequests(), kCap);
    icon.OverlayFileSuccessIcon(QStringLiteral("/g/p5"));
    EXPECT_EQ(icon.QueuedRequests(), kCap);

    FakeCompanion fake;
    ASSERT_EQ(fake.listenResult(), 0);
    held.Release();
    ASSERT_TRUE(WaitUntil([&] { return icon.QueuedRequests() == 0; }, kEventBoundMs));
    const std::vector<std::string> json = fake.NonQuitJson();
    ASSERT_EQ(json.size(), size_t(kCap));
    // Index 0 is /g and p0 follows at 1, so p5 is at 6, and it carries the success type that
    // replaced its waiting type. The last entry is p(kCap - 2), with number kCap - 1.
    EXPECT_EQ(json[6], Json(6, "/g/p5", 80));
    EXPECT_EQ(json.back(), Json(kCap - 1, ("/g/p" + std::to_string(kCap - 2)).c_str(), 16));
}

// When no companion can be started, new requests are not queued; once one
// gets through they are again.
TEST_F(OverlaySenderTest, NoCompanionStopsQueueingUntilARequestGetsThrough)
{
    CountingHooks hooks;
    hooks.startResult = -1;
    FileAutoOverlayIcon icon(nullptr, FastTimings(), hooks.Make());
    icon.RegisterPath(QStringLiteral("/g"));
    // The start after the last one that counts: that one has been noted.
    ASSERT_TRUE(WaitUntil([&] { return hooks.starts.load() > FileAutoOverlayIcon::kFailedStartsBeforeDropping; },
                          kEventBoundMs));
    for (int i = 0; i < 100; ++i)
        icon.OverlayFileWaitingIcon(QStringLiteral("/g/dropped%1").arg(i));
    EXPECT_EQ(icon.QueuedRequests(), 1) << "only the request being sent";

    FakeCompanion fake;
    ASSERT_EQ(fake.listenResult(), 0);
    // The queue has to drain before the next request is made: until /g gets through, new requests
    // are still dropped, and /g/after would be lost with them.
    ASSERT_TRUE(WaitUntil([&] { return icon.QueuedRequests() == 0; }, kEventBoundMs));
    icon.OverlayFileSuccessIcon(QStringLiteral("/g/after"));
    ASSERT_TRUE(fake.WaitFor("/g/after", kEventBoundMs));
    EXPECT_EQ(fake.NonQuitJson(), (std::vector<std::string>{Json(0, "/g", 1), Json(1, "/g/after", 80)}));
}

TEST_F(OverlaySenderTest, StartWaitEndsWhenTheStartedProgramEnds)
{
    std::atomic<int> starts{0};
    OverlayCompanionHooks hooks;
    // Returns the real process id on success, which lets the sender notice that the program has
    // ended.
    hooks.start = [&] {
        ++starts;
        qint64 pid = 0;
        // A program that ends at once instead of serving.
        return QProcess::startDetached(QStringLiteral("/bin/true"), {}, QString(), &pid) ? pid : qint64(-1);
    };
    hooks.quit = [](qint64, int) {};
    OverlayTimings t = FastTimings();
    // The start wait is ten times the bound of the test, so three starts within that bound are
    // possible only if the sender stops waiting when the program exits.
    t.companionStartMs = 600000;
    FileAutoOverlayIcon icon(nullptr, t, hooks);
    icon.RegisterPath(QStringLiteral("/g"));
    EXPECT_TRUE(WaitUntil([&] { return starts.load() >= 3; }, kEventBoundMs)) << "a start waited out its start time";
}

TEST_F(OverlaySenderTest, StopEndsEveryWaitPromptly)
{
    enum Phase { RetryPause, StartWait, ReceiveWait };
    for (Phase phase : {RetryPause, StartWait, ReceiveWait}) {
        SCOPED_TRACE(phase);
        FileAutoOverlayIcon::ResetSenderForTests();
        std::unique_ptr<FakeCompanion> fake;
        if (phase == ReceiveWait) {
            fake = std::make_unique<FakeCompanion>(std::deque<FakeCompanion::Answer>{FakeCompanion::NoReply()});
            ASSERT_EQ(fake->listenResult(), 0);
        }
        CountingHooks hooks;
        // Picks the wait to be tested: 0 leaves the sender waiting for a started companion, -1
        // puts it into the retry pause. In the receive phase the hook must not be called at all.
        hooks.startResult = phase == StartWait ? 0 : -1;
        OverlayTimings t = TenMinuteWaits();
        // The destructor sends a quit request with a time-out of its own. Kept short, it does not
        // blur the measurement of the wait being interrupted.
        t.quitReceiveTimeoutMs = 200;
        auto icon = std::make_unique<FileAutoOverlayIcon>(nullptr, t, hooks.Make());
        icon->OverlayFileWaitingIcon(QStringLiteral("/g/a"));
        if (phase == ReceiveWait)
            ASSERT_TRUE(fake->WaitFor("/g/a", kEventBoundMs));
        else
            ASSERT_TRUE(WaitUntil([&] { return hooks.starts.load() == 1; }, kEventBoundMs));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // well inside the wait
        const auto start = Clock::now();
        icon.reset();
        EXPECT_LT(MsSince(start), kStopBoundMs);
        // The stop must not set off another start. In particular, a receive cut short by it is not
        // treated as a missing companion.
        EXPECT_EQ(hooks.starts.load(), phase == ReceiveWait ? 0 : 1);
    }
}

TEST_F(OverlaySenderTest, DestroyingWithRequestsQueuedSendsNoneButTheQuit)
{
    // The unanswered first request keeps the sender busy under the default timings, so the three
    // requests made after it are still queued when the scope ends.
    FakeCompanion fake({FakeCompanion::NoReply()});
    ASSERT_EQ(fake.listenResult(), 0);
    CountingHooks hooks;
    {
        FileAutoOverlayIcon icon(nullptr, OverlayTimings(), hooks.Make());
        icon.OverlayFileWaitingIcon(QStringLiteral("/g/held"));
        ASSERT_TRUE(fake.WaitFor("/g/held", kEventBoundMs));
        icon.OverlayFileSendingIcon(QStringLiteral("/g/q1"));
        icon.OverlayFileSuccessIcon(QStringLiteral("/g/q2"));
        icon.RegisterPath(QStringLiteral("/g/q3"));
    }
    const std::vector<ReceivedRequest> got = fake.Requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].json, Json(0, "/g/held", 16));
    // Number 1 follows directly on 0: a request gets its number when it is sent, so the three
    // discarded ones leave no gap.
    EXPECT_EQ(got[1].json, Json(1, "  ", 256));
    EXPECT_EQ(hooks.quits.load(), 1);
    EXPECT_EQ(hooks.starts.load(), 0);
}

TEST_F(OverlaySenderTest, DirectoryIsSuccessNeedsEveryEntryConfirmed)
{
    FakeCompanion fake({FakeCompanion::Reply("0"), FakeCompanion::Reply("0"), FakeCompanion::Reply("3")});
    ASSERT_EQ(fake.listenResult(), 0);
    CountingHooks hooks;
    FileAutoOverlayIcon icon(nullptr, FastTimings(), hooks.Make());
    const QFileInfo a(QStringLiteral("/g/d/a")), b(QStringLiteral("/g/d/b")), c(QStringLiteral("/g/d/c"));
    // An empty list counts as success, since no entry is unconfirmed. A path that was not
    // requested, or was answered with something other than 0, makes the whole result false.
    EXPECT_TRUE(icon.DirectoryIsSuccess({}));
    EXPECT_FALSE(icon.DirectoryIsSuccess({a}));
    icon.OverlayFileSuccessIcon(a.absoluteFilePath());
    icon.OverlayFileSuccessIcon(b.absoluteFilePath());
    icon.OverlayFileSuccessIcon(c.absoluteFilePath());  // answered 3: not confirmed
    icon.RegisterPath(QStringLiteral("/g/after"));
    // The marker request comes after the three icons, so their replies have been handled by now
    // and the checks do not race the sender.
    ASSERT_TRUE(fake.WaitFor("/g/after", kEventBoundMs));
    EXPECT_TRUE(icon.DirectoryIsSuccess({a, b}));
    EXPECT_FALSE(icon.DirectoryIsSuccess({a, b, c}));
    EXPECT_FALSE(icon.DirectoryIsSuccess({QFileInfo(QStringLiteral("/g/d/never"))}));
}

TEST_F(OverlaySenderTest, RequestsFromManyThreadsArriveOnceEachInTheirOrder)
{
    FakeCompanion fake;
    ASSERT_EQ(fake.listenResult(), 0);
    CountingHooks hooks;
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    {
        FileAutoOverlayIcon icon(nullptr, FastTimings(), hooks.Make());
        std::vector<std::thread> senders;
        for (int t = 0; t < kThreads; ++t) {
            senders.emplace_back([&icon, t] {
                for (int i = 0; i < kEach; ++i)
                    icon.OverlayFileSendingIcon(QStringLiteral("/g/t%1/%2").arg(t).arg(i));
            });
        }
        for (std::thread& s : senders)
            s.join();
        // Queued after the joins, so it stands behind the requests of the threads, and its arrival
        // means the others have arrived too.
        icon.RegisterPath(QStringLiteral("/g/last"));
        ASSERT_TRUE(fake.WaitFor("/g/last", kEventBoundMs));
    }
    // The number expected next from each thread. Threads may interleave freely, but a lost,
    // repeated or reordered request of one thread fails the comparison below, and msgId checks
    // that numbers follow the order of arrival.
    int next[kThreads] = {};
    quint32 msgId = 0;
    for (const std::string& json : fake.NonQuitJson()) {
        if (json.find("/g/last") != std::string::npos)
            break;
        const size_t at = json.find("/g/t");
        ASSERT_NE(at, std::string::npos) << json;
        // "/g/t" is four characters long, so in "/g/t2/17" the character at offset 4 is the thread
        // digit 2. Reading a single digit works while kThreads is at most 10.
        const int t = json[at + 4] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads) << json;
        EXPECT_EQ(json, Json(msgId++, ("/g/t" + std::to_string(t) + "/" + std::to_string(next[t])).c_str(), 48));
        ++next[t];
    }
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(next[t], kEach) << "thread " << t;
}

TEST_F(OverlaySenderTest, ConstructThenDestroyReturnsAtOnce)
{
    // Default waits and hooks; nobody serves the socket.
    auto start = Clock::now();
    for (int i = 0; i < 50; ++i)
        FileAutoOverlayIcon icon;
    EXPECT_LT(MsSince(start), kStopBoundMs);
    // Stopped before the thread got going, with a request already queued;
    // the thread may still get to it and wait for a restart (default hooks).
    start = Clock::now();
    for (int i = 0; i < 20; ++i) {
        FileAutoOverlayIcon icon(nullptr, TenMinuteWaits());
        icon.RegisterPath(QStringLiteral("/g"));
        // The destructor follows at once and has to cope with a thread that was already told to
        // stop. A stop given this early must still take effect, or the ten-minute waits would
        // break the bound.
        icon.StopThread();
    }
    EXPECT_LT(MsSince(start), kStopBoundMs);
}
