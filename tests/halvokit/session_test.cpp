// Sessions, events, options and the store's users and packages.
#include "support.h"

#include "hk_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <thread>

using namespace hkt;

namespace {

// Each test gets a server of its own, so users, packages and settings do not leak between tests.
// The token tok-a belongs to user ua (alice) and tok-b to ub (bob).
class SessionTest : public ::testing::Test {
protected:
    TwoUserServer server;
};

std::string opt_text(HLVC_HANDLE h, int id, int size = 128)
{
    // Filled with 'x' instead of zeros, so the end of the string has to come from HLVC_GetOpt.
    std::vector<char> buf(static_cast<size_t>(size), 'x');
    if (HLVC_GetOpt(h, id, buf.data(), size) != 0)
        return "<error>";
    return buf.data();
}

TEST_F(SessionTest, VersionsAnswerWithoutSession)
{
    HLVC_HANDLE h = HLVC_Open(0, "127.0.0.1", 86);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(opt_text(h, HLVC_OPT_ENGINE_VERSION, 32), "0.1.0");
    EXPECT_EQ(opt_text(h, HLVC_OPT_LIBRARY_VERSION, 32), "0.1.0");
    char tiny[3];
    // "0.1.0" needs six bytes with its terminator and the buffer has three.
    EXPECT_EQ(HLVC_GetOpt(h, HLVC_OPT_LIBRARY_VERSION, tiny, sizeof tiny), HLVC_E_BUFFER);
    // The missing session is reported before the size is looked at: the same small buffer gives
    // another error here.
    EXPECT_EQ(HLVC_GetOpt(h, HLVC_OPT_USER_ID, tiny, sizeof tiny), HLVC_E_NO_SESSION);
    EXPECT_EQ(HLVC_Close(h), 0);
    // A released handle is refused, not used.
    EXPECT_EQ(HLVC_GetOpt(h, HLVC_OPT_USER_ID, tiny, sizeof tiny), HLVC_E_INVALID);
}

TEST_F(SessionTest, ActivationChecksTokenAgainstStoreUsers)
{
    server.add_user("uc", "bad/name", "tok-c");  // an account that is no path component
    struct Case {
        const char *token;
        // An unknown and an empty token give the same error. The token tok-c is known, but its
        // account name holds a slash, so the activation fails with HLVC_E_INVALID instead.
        int expected;
    } cases[] = {{"tok-a", 0}, {"nope", HLVC_E_TOKEN}, {"", HLVC_E_TOKEN}, {"tok-c", HLVC_E_INVALID}};
    for (const Case &c : cases) {
        Client cl(server, c.token);
        EXPECT_EQ(cl.active, c.expected) << c.token;
        if (c.expected == 0) {
            EXPECT_EQ(opt_text(cl.h, HLVC_OPT_USER_ID), "ua");
            EXPECT_EQ(opt_text(cl.h, HLVC_OPT_ACCOUNT_NAME), "alice");
        } else {
            // A failed activation leaves the handle usable but without a session.
            EXPECT_EQ(HLVC_SendFile(cl.h, "x", 1), HLVC_E_NO_SESSION);
        }
    }
    HLVC_HANDLE h = HLVC_Open(0, server.domain.c_str(), server.port);
    // A null token is answered like a wrong one.
    EXPECT_EQ(HLVC_ActiveApp(h, nullptr, 0, "", "", "", "", "", 0, 0), HLVC_E_TOKEN);
    HLVC_Close(h);
    // A domain with path parts is refused at opening, so there is no handle to close.
    EXPECT_EQ(HLVC_Open(0, "../evil", 80), nullptr);
}

TEST_F(SessionTest, SecondActivationNeedsForce)
{
    Client a(server, "tok-a");
    ASSERT_EQ(a.active, 0);
    EXPECT_EQ(HLVC_ActiveApp(a.h, "tok-b", 0, "", "", "", "", "", 0, 0), HLVC_E_SESSION_ACTIVE);
    // The last argument forces the activation: with 0 the running session is kept and the call
    // refused, with 1 the new user takes its place.
    EXPECT_EQ(HLVC_ActiveApp(a.h, "tok-b", 0, "", "", "", "", "", 0, 1), 0);
    EXPECT_EQ(opt_text(a.h, HLVC_OPT_USER_ID), "ub");
}

TEST_F(SessionTest, OptionsKeepTheirValuesAndCheckWidths)
{
    HLVC_HANDLE h = HLVC_Open(1, "localhost", 443);
    uint64_t rate = 123456789;
    int32_t level = 4;
    EXPECT_EQ(HLVC_SetOpt(h, HLVC_OPT_MAX_UPLOAD_BITRATE, &rate, 8), 0);
    // The bitrate takes exactly 8 bytes. The 4-byte attempt is refused and must not disturb the
    // stored value, which is read back below as 123456789.
    EXPECT_EQ(HLVC_SetOpt(h, HLVC_OPT_MAX_UPLOAD_BITRATE, &level, 4), HLVC_E_INVALID);
    EXPECT_EQ(HLVC_SetOpt(h, HLVC_OPT_LOG_LEVEL, &level, 4), 0);
    EXPECT_EQ(HLVC_SetOpt(h, 0x2999999, &level, 4), HLVC_E_UNKNOWN_OPTION);
    const char *log = "/tmp/never-written.log";
    // The length leaves out the terminator, yet the text reads back complete.
    EXPECT_EQ(HLVC_SetOpt(h, HLVC_OPT_CLIENT_LOG, log, static_cast<int>(strlen(log))), 0);
    uint64_t back = 0;
    EXPECT_EQ(HLVC_GetOpt(h, HLVC_OPT_MAX_UPLOAD_BITRATE, &back, 8), 0);
    EXPECT_EQ(back, rate);
    EXPECT_EQ(opt_text(h, HLVC_OPT_CLIENT_LOG), log);
    HLVC_Close(h);
}

// Events raised before the notifier exists wait for it and then come in order.
TEST_F(SessionTest, EventsHeldUntilNotifierThenInOrder)
{
    Client a(server, "tok-a", /*notifier=*/false);
    ASSERT_EQ(a.active, 0);
    // The loop index travels as the error code, so the order of delivery can be checked later.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(hlvc_ctl_inject_event("ua", HLVC_EVT_PACKAGE_CREATED, i, "p", "j", nullptr), 1);
    // Gives events time to arrive wrongly; nothing may be recorded without a notifier.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(a.rec.snapshot().empty());
    ASSERT_EQ(HLVC_RegistNotifier(a.h, Recorder::notify, &a.rec), 0);
    // Six events: the ONLINE from the activation, then the five injected ones.
    ASSERT_TRUE(a.rec.wait([](const std::vector<Ev> &v) { return v.size() >= 6; }));
    auto evs = a.rec.snapshot();
    EXPECT_EQ(evs[0].type, HLVC_EVT_ONLINE);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(evs[static_cast<size_t>(i) + 1].type, HLVC_EVT_PACKAGE_CREATED);
        EXPECT_EQ(evs[static_cast<size_t>(i) + 1].error, i);
    }
}

TEST_F(SessionTest, InjectedEventsCarryTheirFields)
{
    Client a(server, "tok-a");
    Client b(server, "tok-b");
    struct Case {
        int type, error;
    } cases[] = {{HLVC_EVT_ONLINE, 0}, {HLVC_EVT_OFFLINE, 1005}, {HLVC_EVT_OFFLINE, 1225},
                 {HLVC_EVT_OFFLINE, 1163}, {HLVC_EVT_NEW_PACKAGE, 0}, {HLVC_EVT_IO_OVERLOAD, 0},
                 {HLVC_EVT_IO_OVERLOAD_LIFTED, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(hlvc_ctl_inject_event("ub", c.type, c.error, "pk1", "pj1", "f1"), 1);
    // One ONLINE from the activation and seven injected events make eight.
    ASSERT_TRUE(b.rec.wait([](const std::vector<Ev> &v) { return v.size() >= 8; }));
    auto evs = b.rec.snapshot();
    for (size_t i = 0; i < 7; ++i) {
        // Shifted by one to pass over the activation's own ONLINE event.
        EXPECT_EQ(evs[i + 1].type, cases[i].type);
        EXPECT_EQ(evs[i + 1].error, cases[i].error);
        EXPECT_EQ(evs[i + 1].pkg, "pk1");
        EXPECT_EQ(evs[i + 1].project, "pj1");
        EXPECT_EQ(evs[i + 1].file, "f1");
    }
    EXPECT_EQ(a.rec.count(HLVC_EVT_OFFLINE), 0);  // only the named user's session
}

// Close drops what was not delivered and no notifier runs after it returns.
TEST_F(SessionTest, CloseDropsUndeliveredEventsAndCallsNothingAfter)
{
    Client a(server, "tok-a", false);
    std::atomic<bool> release{false};
    std::atomic<int> calls{0}, after_close{0};
    std::atomic<bool> closed{false};
    // Keeps the first notifier call inside the hook until release is set, so the later events stay
    // queued while the close begins. An event arriving after closed is set is counted separately.
    a.rec.hook = [&](const Ev &) {
        calls++;
        if (closed)
            after_close++;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    ASSERT_EQ(HLVC_RegistNotifier(a.h, Recorder::notify, &a.rec), 0);
    for (int i = 0; i < 20; ++i)
        hlvc_ctl_inject_event("ua", HLVC_EVT_PACKAGE_CREATED, i, nullptr, nullptr, nullptr);
    // The close must meet a notifier in progress, so wait until the hook has been entered.
    while (calls == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Its join first releases the notifier in progress, so the close completes.
    ScopedThread closer(
        [&] {
            EXPECT_EQ(HLVC_CloseActiveApp(a.h), 0);
            // Set only after the close has returned, which is what makes after_close meaningful.
            closed = true;
        },
        [&] { release = true; });
    // The close has begun once the handle no longer holds the session (it
    // then drops the queue at once); a sleep would not know.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool begun = false;
    // Polls until the user ID can no longer be read; the deadline keeps a close that never begins
    // from hanging the test.
    for (char id[64]; !(begun = HLVC_GetOpt(a.h, HLVC_OPT_USER_ID, id, sizeof id) != HLVC_OK) &&
                      std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(begun);
    closer.join();
    // Leaves time for a stray call to show itself before the counters are read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(after_close, 0);
    // Only the call that was held ran; the events queued behind it were dropped.
    EXPECT_EQ(calls, 1);
    // With the session gone the injection reaches nobody and returns 0.
    EXPECT_EQ(hlvc_ctl_inject_event("ua", 0, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(HLVC_CloseActiveApp(a.h), HLVC_E_NO_SESSION);
}

// A notifier may call back into the library, also close-like calls refuse
// instead of deadlocking.
TEST_F(SessionTest, NotifierMayCallBackIn)
{
    Client a(server, "tok-a", false);
    // Starts at -1, so an answer the hook never gave cannot pass for the expected 0.
    std::atomic<int> close_answer{-1}, opt_answer{-1};
    a.rec.hook = [&](const Ev &e) {
        // The ONLINE event from the activation also comes through this hook and is passed over.
        if (e.type != HLVC_EVT_PACKAGE_CREATED)
            return;
        char buf[128];
        opt_answer = HLVC_GetOpt(a.h, HLVC_OPT_USER_ID, buf, sizeof buf);
        close_answer = HLVC_CloseActiveApp(a.h);
    };
    ASSERT_EQ(HLVC_RegistNotifier(a.h, Recorder::notify, &a.rec), 0);
    hlvc_ctl_inject_event("ua", HLVC_EVT_PACKAGE_CREATED, 0, nullptr, nullptr, nullptr);
    ASSERT_TRUE(a.rec.wait_count(HLVC_EVT_PACKAGE_CREATED, "", 1));
    EXPECT_EQ(opt_answer, 0);
    EXPECT_EQ(close_answer, HLVC_E_BUSY);
    // The notifier's thread writes to the recorder, so its set of threads is read under the
    // recorder's lock.
    std::lock_guard<std::mutex> lk(a.rec.mu);
    // The notifier never ran in the thread that called the library.
    EXPECT_EQ(a.rec.threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(SessionTest, NewPackageRaises512InReceiversSessions)
{
    Client a(server, "tok-a");
    Client b(server, "tok-b");
    TempDir src;
    write_file(src.path + "/x.txt", "hello");
    std::string pkg = b.package({file_ent(src.path + "/x.txt", "/", 5)}, {"ua"});
    ASSERT_TRUE(a.rec.wait_count(HLVC_EVT_NEW_PACKAGE, "", 1));
    auto evs = a.rec.snapshot();
    EXPECT_EQ(evs.back().pkg, pkg);
    EXPECT_EQ(evs.back().project, "proj1");
    // A package written into the store by the other process counts the same.
    // One transaction, as the server writes a package with its receivers.
    server.sql("BEGIN;"
               "INSERT INTO packages(id, project_id, sender) VALUES('ext1', 'pj', 'ub');"
               "INSERT INTO receivers VALUES('ext1', 'ua');"
               "INSERT INTO packages(id, project_id, sender, is_deleted) VALUES('ext2', 'pj', 'ub', 1);"
               "INSERT INTO receivers VALUES('ext2', 'ua');"
               "COMMIT;");
    ASSERT_TRUE(a.rec.wait_count(HLVC_EVT_NEW_PACKAGE, "", 2));
    // Waits a little longer, so that a wrongly raised third event would be counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(a.rec.count(HLVC_EVT_NEW_PACKAGE), 2);  // the deleted one raises nothing
    EXPECT_EQ(a.rec.snapshot().back().pkg, "ext1");
    // The sender's own session hears nothing of its packages.
    EXPECT_EQ(b.rec.count(HLVC_EVT_NEW_PACKAGE), 0);
}

TEST_F(SessionTest, PackageRecordsAndIds)
{
    Client b(server, "tok-b");
    server.sql("INSERT INTO projects VALUES('proj1', 'Workspace One')");
    TempDir src;
    write_file(src.path + "/x.txt", "hello");
    std::vector<FileEnt> ents{file_ent(src.path + "/x.txt", "/", 5), folder_ent("Empty", "/Empty/")};
    // The receiver is named twice on purpose; the store must end up with a single row, as counted
    // below.
    std::string pkg = b.package(ents, {"ua", "ua"});
    EXPECT_EQ(hks_valid_id(pkg.c_str()), 1);
    for (auto &id : server.file_ids(pkg)) {
        EXPECT_LE(id.size(), 127u);
        EXPECT_EQ(id.find('/'), std::string::npos);
    }
    PackageRecord_t rec;
    ASSERT_EQ(HLVC_GetPackageInfo(b.h, 1, pkg.c_str(), &rec), 0);
    EXPECT_STREQ(rec.pkg.id, pkg.c_str());
    EXPECT_STREQ(rec.pkg.project_name, "Workspace One");
    EXPECT_STREQ(rec.pkg.title, "title");
    EXPECT_EQ(rec.pkg.size, 5);
    // The folder counts as an entry but adds nothing to the size: 2 entries, 5 bytes.
    EXPECT_EQ(rec.pkg.files_num, 2);
    // Read by byte offset instead of by field name, so a shift in the record's binary layout fails
    // here.
    EXPECT_STREQ(reinterpret_cast<const char *>(&rec) + 1392, "bob");
    EXPECT_EQ(server.query_int("SELECT COUNT(*) FROM receivers WHERE package_id = ?", pkg), 1);

    Client a(server, "tok-a");
    EXPECT_EQ(HLVC_GetPackageInfo(a.h, 1, pkg.c_str(), &rec), 0);  // a receiver reads it too
    server.add_user("uz", "zed", "tok-z");
    Client z(server, "tok-z");
    // Three different refusals: a package of other users, an ID that is well formed but unknown,
    // and an ID that is malformed.
    EXPECT_EQ(HLVC_GetPackageInfo(z.h, 1, pkg.c_str(), &rec), HLVC_E_NOT_PERMITTED);
    EXPECT_EQ(HLVC_GetPackageInfo(z.h, 1, "missing", &rec), HLVC_E_NOT_FOUND);
    EXPECT_EQ(HLVC_GetPackageInfo(z.h, 1, "../x", &rec), HLVC_E_INVALID);

    ReceiverEnt bad;
    // Zeroed first, so that the malformed ID is the only thing wrong with the entry.
    memset(&bad, 0, sizeof bad);
    strcpy(bad.id, "a/b");
    EXPECT_EQ(HLVC_CreatePackageV3(b.h, "p", "t", "n", &bad, 1, nullptr, 0, 0, 0, 0, &rec), HLVC_E_INVALID);
}

TEST_F(SessionTest, InvalidIdsAreRefused)
{
    Client a(server, "tok-a");
    // One character more than the 127 that package file IDs may have.
    std::string long_id(128, 'a');
    for (const std::string &id : {std::string("../x"), std::string("a/b"), long_id, std::string("")}) {
        EXPECT_EQ(HLVC_SendFile(a.h, id.c_str(), 1), HLVC_E_INVALID) << id;
        EXPECT_EQ(HLVC_ReceiveFile(a.h, id.c_str(), "/tmp", 1), HLVC_E_INVALID) << id;
        EXPECT_EQ(HLVC_StopSendFile(a.h, id.c_str()), HLVC_E_INVALID) << id;
    }
    // The form is checked before the store: a well-formed but unknown ID gives HLVC_E_NOT_FOUND.
    EXPECT_EQ(HLVC_SendFile(a.h, "unknown", 1), HLVC_E_NOT_FOUND);
    EXPECT_EQ(HLVC_StopReceiveFile(a.h, "unknown"), HLVC_E_NOT_FOUND);
}

TEST_F(SessionTest, DownloadableQueryFollowsStoreAndControl)
{
    Client a(server, "tok-a");
    Client b(server, "tok-b");
    TempDir src;
    write_file(src.path + "/x.txt", "hello");
    write_file(src.path + "/y.txt", "world");
    std::string pkg = b.package({file_ent(src.path + "/x.txt", "/", 5), file_ent(src.path + "/y.txt", "/", 5)}, {"ua"});
    auto ids = server.file_ids(pkg);
    // The IDs go in as one block of slots, each HLVC_ID_SIZE bytes wide; the zero fill terminates
    // every one of them.
    std::vector<char> block(HLVC_ID_SIZE * 3, 0);
    strcpy(block.data(), ids[0].c_str());
    strcpy(block.data() + HLVC_ID_SIZE, ids[1].c_str());
    strcpy(block.data() + 2 * HLVC_ID_SIZE, "missing");
    auto query = [&](Client &c) {
        FileStat_t out[3];
        // Goes in as the room in out and comes back as the number of entries filled.
        int n = 3;
        EXPECT_EQ(HLVC_GetDownloadableFileInfos(c.h, block.data(), 3, out, &n), 0);
        std::vector<std::string> got;
        for (int i = 0; i < n; ++i)
            got.push_back(out[i].id);
        return got;
    };
    EXPECT_TRUE(query(a).empty());  // nothing uploaded yet
    server.sql("UPDATE files SET complete = 1");
    EXPECT_EQ(query(a), (std::vector<std::string>{ids[0], ids[1]}));
    EXPECT_TRUE(query(b).empty());  // the sender is no receiver
    // The control call can hide a single file although the store has it complete.
    hlvc_ctl_set_downloadable(ids[1].c_str(), 0);
    EXPECT_EQ(query(a), (std::vector<std::string>{ids[0]}));
    server.sql("UPDATE packages SET is_disable = 1");
    EXPECT_TRUE(query(a).empty());
    // A control value of 1 outweighs even the disabled package, while the second file keeps its 0.
    hlvc_ctl_set_downloadable(ids[0].c_str(), 1);
    EXPECT_EQ(query(a), (std::vector<std::string>{ids[0]}));
    int sizes[8];
    // The query lambda ran six times, empty results included. The batch size counts the IDs asked
    // for, so the first is 3 although nothing was found.
    ASSERT_EQ(hlvc_ctl_downloadable_batches(sizes, 8), 6);
    EXPECT_EQ(sizes[0], 3);
}

}  // namespace
