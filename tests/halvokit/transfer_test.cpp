// Uploads and downloads through the I/O callbacks, their events, details,
// download records and the safety of received paths.
#include "support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <thread>

using namespace hkt;

namespace {

// Packs ids into slots of HLVC_ID_SIZE bytes, so the second id starts at b[HLVC_ID_SIZE]. Unused
// bytes stay zero, and an empty list still gives one blank slot, so data() points at real memory.
std::vector<char> id_block(const std::vector<std::string> &ids)
{
    std::vector<char> b(HLVC_ID_SIZE * std::max<size_t>(1, ids.size()), 0);
    for (size_t i = 0; i < ids.size(); ++i)
        snprintf(b.data() + i * HLVC_ID_SIZE, HLVC_ID_SIZE, "%s", ids[i].c_str());
    return b;
}

// n goes in as the room in d and comes back as the number of details filled. False therefore means
// either an error or that the library knows no transfer for this id.
bool detail(HLVC_HANDLE h, int side, const std::string &id, FileTransferDetail &d)
{
    auto b = id_block({id});
    int n = 1;
    return HLVC_GetFilesTransferDetail(h, side, b.data(), 1, &d, &n) == 0 && n == 1;
}

// Columns 1, 8 and 21 of the file's download record, read by position.
struct Row {
    bool found = false;
    int flag = 0, state = 0;
    std::string path;
};

// Looks the record up straight in the client's database. If the table or the row is not there,
// found stays false and the other fields keep their defaults.
Row download_row(const std::string &db_path, const std::string &id)
{
    Row r;
    sqlite3 *db = nullptr;
    // Read-only, so looking cannot create the database file or change what the client wrote.
    sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *st = nullptr;
    // The column order matters here, because the values below are fetched by index and not by
    // name.
    if (sqlite3_prepare_v2(db, "select * from file_download where File_ID=?", -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW) {
            r.found = true;
            r.flag = sqlite3_column_int(st, 1);
            r.path = reinterpret_cast<const char *>(sqlite3_column_text(st, 8));
            r.state = sqlite3_column_int(st, 21);
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return r;
}

// Where the client's download store says the file lies.
std::string located(const Row &r, const std::string &id)
{
    // Until state is 2 the path column holds the folder with its closing slash, and the partial
    // lies there under the id: /dl/ and id X give /dl/X.halvo.
    if (r.state != 2)
        return r.path + id + ".halvo";
    // With the flag set the result is a folder, so what follows the last slash is cut: /dl/name
    // gives /dl/. Otherwise the path names the finished file itself.
    return r.flag ? r.path.substr(0, r.path.rfind('/') + 1) : r.path;
}

bool is_upload_terminal(int type)
{
    return type == HLVC_EVT_UPLOAD_FINISH || type == HLVC_EVT_UPLOAD_STOP || type == HLVC_EVT_UPLOAD_STOP_REQUEST;
}

// The terminal events of the file's uploads in order; checks that each
// start is followed by exactly one of them before the next start.
std::vector<int> upload_terminals(const std::vector<Ev> &evs, const std::string &id)
{
    std::vector<int> ends;
    // Tracks whether a start is still waiting for its end. Whatever is not a start is taken as an
    // end and then checked, so an event of another kind for this file fails the test as well.
    bool open = false;
    for (auto &e : evs) {
        if (e.file != id)
            continue;
        if (e.type == HLVC_EVT_UPLOAD_START) {
            EXPECT_FALSE(open) << "start without terminal before it";
            open = true;
        } else {
            EXPECT_TRUE(open) << "terminal " << e.type << " without its start";
            EXPECT_TRUE(is_upload_terminal(e.type)) << e.type;
            open = false;
            ends.push_back(e.type);
        }
    }
    EXPECT_FALSE(open) << "start without terminal";
    return ends;
}

class TransferTest : public ::testing::Test {
protected:

    // Uploads every file of the package as bob and waits for the finishes.
    void upload_all(Client &b, const std::string &pkg)
    {
        // One file at a time, so a failure names its id. Folder entries have ids too and are sent
        // and awaited in the same way. Waiting for a count of 1 fits as long as the file has not
        // finished before.
        for (auto &id : server.file_ids(pkg)) {
            ASSERT_EQ(HLVC_SendFile(b.h, id.c_str(), 1), 0);
            ASSERT_TRUE(b.rec.wait_count(HLVC_EVT_UPLOAD_FINISH, id, 1)) << id;
        }
    }
    // Reads the stored bytes directly from the server's folder, without going through a session. A
    // blob that is not there gives the marker text of read_file.
    std::string blob(const std::string &id) { return read_file(server.dir() + "/blobs/" + id); }

    // Clients are locals of the test bodies, so they are gone before the fixture removes the
    // server they refer to.
    TwoUserServer server;
    TempDir src;
};

TEST_F(TransferTest, UploadLandsInStoreThroughCallbacks)
{
    Client b(server, "tok-b");
    std::string data = pattern(300000, 1);
    write_file(src.path + "/big.bin", data);
    std::string pkg = b.package({file_ent(src.path + "/big.bin", "/", 300000)}, {"ua"});
    std::string id = server.file_ids(pkg)[0];
    ASSERT_EQ(HLVC_SendFile(b.h, id.c_str(), 1), 0);
    ASSERT_TRUE(b.rec.wait_count(HLVC_EVT_UPLOAD_FINISH, id, 1));
    EXPECT_EQ(blob(id), data);
    EXPECT_EQ(server.query_int("SELECT complete FROM files WHERE id = ?", id), 1);
    EXPECT_EQ(server.query_int("SELECT stored FROM files WHERE id = ?", id), 300000);
    FileTransferDetail d;
    ASSERT_TRUE(detail(b.h, HLVC_SIDE_SEND, id, d));
    EXPECT_EQ(d.state, 2);
    EXPECT_EQ(d.finishSize, 300000);
    EXPECT_FLOAT_EQ(d.percent, 100.0f);
    EXPECT_GT(d.finishTime, 0);
    // A complete file is not sent twice: the start is refused with its own code.
    EXPECT_EQ(HLVC_SendFile(b.h, id.c_str(), 1), HLVC_E_DONE);
    // Callback threads write to these logs under the same mutex.
    std::lock_guard<std::mutex> lk(b.io.mu);
    EXPECT_EQ(b.io.threads.count(std::this_thread::get_id()), 0u);  // callbacks on library threads only
    // The first open is a plain file from offset 0, as nothing was stored before.
    EXPECT_EQ(b.io.opens.front(), std::make_pair(0, int64_t{0}));
}

// A stop mid-file: every block read is in the blob and counted, with no
// gap and nothing more, and the next run resumes there.
TEST_F(TransferTest, StopMidFileLeavesResumableBlob)
{
    Client b(server, "tok-b");
    // The size is 32 * 131072 + 1000 = 4195304 bytes. The stop after six blocks falls far from the
    // end, and the odd 1000 bytes make the last block a short one.
    constexpr int64_t kBlock = 128 << 10, kSize = 32 * kBlock + 1000;
    const std::string data = pattern(kSize, 11);
    write_file(src.path + "/f.bin", data);
    std::string id = server.file_ids(b.package({file_ent(src.path + "/f.bin", "/", kSize)}, {"ua"}))[0];
    std::atomic<int> reads{0};
    // Set before the upload starts, because the callback threads read on_read without a lock. The
    // stop is thus asked for from inside a callback, at an exact read, which a stop from the test
    // thread could not promise.
    b.io.on_read = [&] {
        if (++reads == 6)  // this read still lands; the stop ends the run after it
            HLVC_StopSendFile(b.h, id.c_str());
    };
    ASSERT_EQ(HLVC_SendFile(b.h, id.c_str(), 1), 0);
    ASSERT_TRUE(b.rec.wait_count(HLVC_EVT_UPLOAD_STOP_REQUEST, id, 1));
    const std::string part = blob(id);
    // Six reads of 131072 bytes are 786432: the read that asked for the stop is still written.
    EXPECT_EQ(static_cast<int64_t>(part.size()), 6 * kBlock);
    // The counter in the database has to agree with the blob. If it ran ahead, a resume would
    // leave a gap; if it lagged, bytes would be sent again.
    EXPECT_EQ(server.query_int("SELECT stored FROM files WHERE id = ?", id), static_cast<int64_t>(part.size()));
    EXPECT_EQ(server.query_int("SELECT complete FROM files WHERE id = ?", id), 0);
    EXPECT_EQ(part, data.substr(0, part.size()));

    b.io.on_read = nullptr;
    ASSERT_EQ(HLVC_SendFile(b.h, id.c_str(), 1), 0);
    ASSERT_TRUE(b.rec.wait_count(HLVC_EVT_UPLOAD_FINISH, id, 1));
    EXPECT_EQ(blob(id), data);
    EXPECT_EQ(server.query_int("SELECT stored FROM files WHERE id = ?", id), kSize);
    std::lock_guard<std::mutex> lk(b.io.mu);
    // The final contents alone would also be right after a restart from 0; the offset of the last
    // open shows that the run resumed.
    EXPECT_EQ(b.io.opens.back().second, 6 * kBlock);
}

TEST_F(TransferTest, MergedContainerIsSizedFromEntry)
{
    Client b(server, "tok-b");
    std::vector<std::string> files;
    for (int i = 0; i < 5; ++i) {
        files.push_back(src.path + "/s" + std::to_string(i) + ".txt");
        // The members get different lengths, 100, 137, 174, 211 and 248 bytes, and different
        // seeds.
        write_file(files.back(), pattern(100 + static_cast<size_t>(i) * 37, static_cast<unsigned>(i)));
    }
    // No file exists under this key. The bytes are put together from the members while reading, so
    // a size lookup on the path fails and the size in the entry has to be used.
    FileEnt c = container_ent(b.io, files, src.path + "/s0.txt.123-5.halvo.append");
    std::string pkg = b.package({c}, {"ua"});
    std::string id = server.file_ids(pkg)[0];
    ASSERT_EQ(HLVC_SendFile(b.h, id.c_str(), 1), 0);
    ASSERT_TRUE(b.rec.wait_count(HLVC_EVT_UPLOAD_FINISH, id, 1));
    std::string stored = blob(id);
    EXPECT_EQ(static_cast<int64_t>(stored.size()), c.size);
    std::lock_guard<std::mutex> lk(b.io.mu);
    EXPECT_EQ(b.io.opens.front().first, 4);
}

// Every start answered 0 gets one start and exactly one terminal event.
TEST_F(TransferTest, ExactlyOneTerminalEventPerStart)
{
    Client b(server, "tok-b");
    write_file(src.path + "/f.bin", pattern(200000, 2));
    write_file(src.path + "/short.bin", pattern(1000, 3));
    // The second entry claims 5000 bytes for a file of 1000, which sets up the read error below.
    std::string pkg = b.package({file_ent(src.path + "/f.bin", "/", 200000), file_ent(src.path + "/short.bin", "/", 5000)},
                                {"ua"});
    auto ids = server.file_ids(pkg);
    const std::string f = ids[0], shortf = ids[1];
    // Slows the uploads so that the stops and the failure below arrive before the 200000 bytes are
    // through.
    hlvc_ctl_pace(4096, 1);

    // stop right after the start, several times
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(HLVC_SendFile(b.h, f.c_str(), 1), 0);
        EXPECT_EQ(HLVC_StopSendFile(b.h, f.c_str()), 0);
        // The recorder counts over the whole test, so round i waits for i + 1 stops. This also
        // makes sure that a run has reported its end before the next start.
        ASSERT_TRUE(b.rec.wait_count(HLVC_EVT_UPLOAD_STOP_REQUEST, f, i + 1));
    }
    // a failure injected while it runs, after some bytes moved
    ASSERT_EQ(HLVC_SendFile(b.h, f.c_str(), 1), 0);
    // A second start while one is running is refused and must not add a start event, which the
    // count of 7 below relies on.
    EXPECT_EQ(HLVC_SendFile(b.h, f.c_str(), 1), HLVC_E_BUSY);
    FileTransferDetail d{};
    // Waits until bytes are counted, so that the failure hits a file with progress and the last
    // run has something to resume.
    while (!(detail(b.h, HLVC_SIDE_SEND, f, d) && d.finishSize > 0))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The hold comes first so that the upload cannot finish by itself before the failure reaches
    // it. It is lifted after the stop, or the later run would hang on it.
    hlvc_ctl_hold(f.c_str(), 1);
    hlvc_ctl_fail(f.c_str(), 1120);
    ASSERT_TRUE(b.rec.wait_count(HLVC_EVT_UPLOAD_STOP, f, 1));
    hlvc_ctl_hold(f.c_str(), 0);
    // a file shorter than its entry: a stop with an error, never a finish
    ASSERT_EQ(HLVC_SendFile(b.h, shortf.c_str(), 1), 0);
    ASSERT_TRUE(b.rec.wait_count(HLVC_EVT_UPLOAD_STOP, shortf, 1));
    EXPECT_EQ(server.query_int("SELECT complete FROM files WHERE id = ?", shortf), 0);
    // and at last a finish, resumed where the earlier runs ended
    hlvc_ctl_pace(0, 0);
    ASSERT_EQ(HLVC_SendFile(b.h, f.c_str(), 1), 0);
    ASSERT_TRUE(b.rec.wait_count(HLVC_EVT_UPLOAD_FINISH, f, 1));
    EXPECT_EQ(blob(f), pattern(200000, 2));

    // Leaves time for a surplus event to arrive; without the pause a second terminal event could
    // come after the snapshot and go unseen.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto evs = b.rec.snapshot();
    // Five requested stops, one injected failure and one finish make 7 runs. The short file had a
    // single run.
    EXPECT_EQ(upload_terminals(evs, f).size(), 7u);
    EXPECT_EQ(upload_terminals(evs, shortf).size(), 1u);
    EXPECT_EQ(b.rec.count(HLVC_EVT_UPLOAD_START, f), 7);
    for (auto &e : evs) {
        if (e.type == HLVC_EVT_UPLOAD_STOP) {
            // The injected code reaches the event unchanged, while the file that ended too early
            // reports an I/O error.
            EXPECT_EQ(e.error, e.file == f ? 1120 : HLVC_E_IO);
        }
    }
    std::lock_guard<std::mutex> lk(b.io.mu);
    EXPECT_GT(b.io.opens.back().second, 0);  // the last run resumed
}

TEST_F(TransferTest, StartAnswerFixedByControl)
{
    Client b(server, "tok-b");
    write_file(src.path + "/f.bin", "abc");
    std::string id = server.file_ids(b.package({file_ent(src.path + "/f.bin", "/", 3)}, {"ua"}))[0];
    // Each code must come back from the start call as it was set, and the count below shows that a
    // start answered this way sends no start event.
    for (int code : {16, 21, 23, 1006}) {
        hlvc_ctl_set_start_answer(id.c_str(), code);
        EXPECT_EQ(HLVC_SendFile(b.h, id.c_str(), 1), code);
    }
    EXPECT_EQ(b.rec.count(HLVC_EVT_UPLOAD_START, id), 0);
    // A session of alice on the same server. She receives the package, which does not entitle her
    // to upload its files.
    Client z(server, "tok-a");
    EXPECT_EQ(HLVC_SendFile(z.h, id.c_str(), 1), HLVC_E_NOT_PERMITTED);  // only the sender uploads
}

// Callbacks call back in (details, stops) while another thread does the
// same under a mutex that the callbacks also take, as the schedulers do.
// That mutex is not fair: the worker can retake it for every read of the
// file while the scheduler and the notifier wait for it, and the upload then
// finishes before any stop lands. So the read callback asks for the stop as
// well: every run ends after at most one read, far from the end of the file.
TEST_F(TransferTest, CallbacksMayCallBackInWithoutDeadlock)
{
    // Declared before the client: its callbacks use them until its session closes.
    std::mutex queue_mu;
    std::string id;
    std::vector<char> ids;
    // The notifier is left out here because the hook is not set yet. It is registered further
    // down, once everything that the hook uses is in place.
    Client b(server, "tok-b", /*notifier=*/false);
    write_file(src.path + "/f.bin", pattern(400000, 4));
    std::string pkg = b.package({file_ent(src.path + "/f.bin", "/", 400000)}, {"ua"});
    id = server.file_ids(pkg)[0];
    ids = id_block({id});
    // Calls into the library with queue_mu held, while the callbacks take queue_mu from inside the
    // library. If the library kept a lock of its own during a callback that these calls also need,
    // the two sides would wait for each other for good.
    auto details_and_stop = [&] {  // queue_mu held
        FileTransferDetail d;
        int n = 1;
        HLVC_GetFilesTransferDetail(b.h, HLVC_SIDE_SEND, ids.data(), 1, &d, &n);
        HLVC_StopSendFile(b.h, id.c_str());
    };
    b.io.on_read = [&] {
        std::lock_guard<std::mutex> lk(queue_mu);
        details_and_stop();
    };
    // A stop is asked for from within the start event itself, the earliest moment at which the
    // notifier can do so.
    b.rec.hook = [&](const Ev &e) {
        std::lock_guard<std::mutex> lk(queue_mu);
        if (e.type == HLVC_EVT_UPLOAD_START)
            HLVC_StopSendFile(b.h, e.file.c_str());
    };
    ASSERT_EQ(HLVC_RegistNotifier(b.h, Recorder::notify, &b.rec), 0);
    hlvc_ctl_pace(8192, 0);
    std::atomic<bool> done{false};
    // Declared after the things it uses, so it is destroyed before them. If an ASSERT leaves the
    // test early, done is set and the loop ends while the client still exists.
    ScopedThread scheduler(
        [&] {
            while (!done) {
                std::lock_guard<std::mutex> lk(queue_mu);
                details_and_stop();
            }
        },
        [&] { done = true; });
    auto ended = [&](const std::vector<Ev> &evs) {
        size_t n = 0;
        for (auto &e : evs)
            n += e.file == id && is_upload_terminal(e.type);
        return n;
    };
    for (size_t runs = 0; runs < 3;) {
        int rc;
        {
            // The lock covers just the start call. Held during the wait below, it would block the
            // callbacks, and the end of the run could not arrive.
            std::lock_guard<std::mutex> lk(queue_mu);
            rc = HLVC_SendFile(b.h, id.c_str(), 1);
        }
        // The previous run may have sent its last event before the library is ready for another
        // start. Such an attempt is repeated and not counted.
        if (rc == HLVC_E_BUSY)
            continue;
        ASSERT_EQ(rc, 0);
        ++runs;
        ASSERT_TRUE(b.rec.wait([&](const std::vector<Ev> &evs) { return ended(evs) >= runs; })) << "run " << runs;
        std::vector<int> ends = upload_terminals(b.rec.snapshot(), id);
        // Exactly as many ends as accepted starts: the attempts answered with busy must leave no
        // events behind.
        ASSERT_EQ(ends.size(), runs);
        ASSERT_EQ(ends.back(), HLVC_EVT_UPLOAD_STOP_REQUEST) << "run " << runs;
    }
    // Ends the calls from the second thread before the results are looked at.
    scheduler.join();
    std::lock_guard<std::mutex> lk(b.rec.mu);
    // The notifier must not have run on the thread that made the start calls, which held queue_mu
    // at that moment.
    EXPECT_EQ(b.rec.threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(TransferTest, CloseStopsAndJoinsWorkers)
{
    auto b = std::make_unique<Client>(server, "tok-b");
    write_file(src.path + "/f.bin", pattern(50000, 5));
    std::string id = server.file_ids(b->package({file_ent(src.path + "/f.bin", "/", 50000)}, {"ua"}))[0];
    // A held upload cannot complete, so a worker is certain to be busy when the session closes.
    hlvc_ctl_hold(id.c_str(), 1);
    ASSERT_EQ(HLVC_SendFile(b->h, id.c_str(), 1), 0);
    ASSERT_TRUE(b->rec.wait_count(HLVC_EVT_UPLOAD_START, id, 1));
    ASSERT_EQ(HLVC_CloseActiveApp(b->h), 0);
    // Taken after the close has returned. If the number is the same 50 ms later, no worker went on
    // using the callbacks.
    int calls = b->io.calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(b->io.calls, calls);
    // The handle itself is still open, so the call is answered with an error for the missing
    // session. The Client destructor closes the handle later.
    EXPECT_EQ(HLVC_SendFile(b->h, id.c_str(), 1), HLVC_E_NO_SESSION);
}

TEST_F(TransferTest, BitrateLimitAndLiveDetails)
{
    Client b(server, "tok-b");
    const int size = 40000;
    write_file(src.path + "/f.bin", pattern(size, 6));
    std::string id = server.file_ids(b.package({file_ent(src.path + "/f.bin", "/", size)}, {"ua"}))[0];
    uint64_t limit = 400000;  // bits per second: the file needs about 0.8 s
    // The 8 is the size in bytes of the uint64_t passed by address.
    ASSERT_EQ(HLVC_SetOpt(b.h, HLVC_OPT_MAX_UPLOAD_BITRATE, &limit, 8), 0);
    ASSERT_EQ(HLVC_SendFile(b.h, id.c_str(), 1), 0);
    // Starts below zero so that a first sample of 0 bytes passes. After that the progress may
    // stand still but not go back.
    int64_t last = -1;
    bool saw_running = false, saw_part = false;
    while (b.rec.count(HLVC_EVT_UPLOAD_FINISH, id) == 0) {
        FileTransferDetail d;
        // Other states are skipped: the transfer may not have begun to run yet, or it may end
        // between the loop's check and this sample.
        if (detail(b.h, HLVC_SIDE_SEND, id, d) && d.state == 1) {
            saw_running = true;
            EXPECT_GE(d.finishSize, last);
            last = d.finishSize;
            // (The last sample may show every byte before the finish.)
            saw_part = saw_part || (d.finishSize > 0 && d.finishSize < size);
            EXPECT_GE(d.percent, 0.0f);
            EXPECT_LE(d.percent, 100.0f);
            EXPECT_GT(d.startTime, 0);
            // A limited transfer never runs faster than its limit (plus its first step).
            EXPECT_LE(d.bitrate, static_cast<int64_t>(limit * 12 / 10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(saw_running);
    EXPECT_TRUE(saw_part);
    FileTransferDetail d;
    // The details must outlast the transfer, and their final rate has to keep to 400000 * 12 / 10
    // = 480000 bits per second too.
    ASSERT_TRUE(detail(b.h, HLVC_SIDE_SEND, id, d));
    EXPECT_EQ(d.state, 2);
    EXPECT_LE(d.bitrate, static_cast<int64_t>(limit * 12 / 10));
}

TEST_F(TransferTest, DownloadThroughPartialIntoFileWithRecords)
{
    Client b(server, "tok-b");
    Client a(server, "tok-a");
    std::string data = pattern(120000, 7);
    write_file(src.path + "/doc.bin", data, 0640);
    FileEnt e = file_ent(src.path + "/doc.bin", "/Sub/Deeper/", 120000);
    // The mode of the entry is set to match the file on disk, because file_ent fills in 0100644 by
    // default.
    e.mode = 0100640;
    std::string pkg = b.package({e, folder_ent("Empty", "/Empty/")}, {"ua"});
    upload_all(b, pkg);
    auto ids = server.file_ids(pkg);
    const std::string id = ids[0];
    const std::string dest = a.local.path + "/dl";

    // Holds the download partway, so that the record and the partial file can be looked at before
    // it finishes.
    hlvc_ctl_hold(id.c_str(), 1);
    ASSERT_EQ(HLVC_ReceiveFile(a.h, id.c_str(), dest.c_str(), 1), 0);
    ASSERT_TRUE(a.rec.wait_count(HLVC_EVT_DOWNLOAD_START, id, 1));
    Row r = download_row(a.udb, id);
    ASSERT_TRUE(r.found);
    EXPECT_NE(r.state, 2);
    // While the download runs the record names the folder, with the package path already joined to
    // the destination.
    EXPECT_EQ(r.path, dest + "/Sub/Deeper/");
    // The start event may come before the partial file is created, so this polls for up to 120
    // seconds and leaves the verdict to the check after the loop.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         !exists(located(r, id)) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(exists(located(r, id)));  // the partial file
    hlvc_ctl_hold(id.c_str(), 0);
    ASSERT_TRUE(a.rec.wait_count(HLVC_EVT_DOWNLOAD_FINISH, id, 1));
    // The record is read again because the finish changes it: the path now names the file itself,
    // and with flag 0 located() returns it as it stands.
    r = download_row(a.udb, id);
    EXPECT_EQ(r.state, 2);
    EXPECT_EQ(r.flag, 0);
    EXPECT_EQ(located(r, id), dest + "/Sub/Deeper/doc.bin");
    EXPECT_EQ(read_file(dest + "/Sub/Deeper/doc.bin"), data);
    // Once the file has its final name, no partial may remain beside it.
    EXPECT_FALSE(exists(dest + "/Sub/Deeper/" + id + ".halvo"));
    struct stat st;
    stat((dest + "/Sub/Deeper/doc.bin").c_str(), &st);
    // The mask drops the file type bits, so what is left of 0100640 is 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // the folder entry
    ASSERT_EQ(HLVC_ReceiveFile(a.h, ids[1].c_str(), dest.c_str(), 1), 0);
    ASSERT_TRUE(a.rec.wait_count(HLVC_EVT_DOWNLOAD_FINISH, ids[1], 1));
    EXPECT_TRUE(exists(dest + "/Empty"));
    // receive-side calls of another user than a receiver, and of files not there yet
    EXPECT_EQ(HLVC_ReceiveFile(b.h, id.c_str(), dest.c_str(), 1), HLVC_E_NOT_DOWNLOADABLE);
    std::lock_guard<std::mutex> lk(a.io.mu);
    EXPECT_EQ(a.io.threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(TransferTest, DownloadResumesAndResetForgets)
{
    Client b(server, "tok-b");
    Client a(server, "tok-a");
    std::string data = pattern(100000, 8);
    write_file(src.path + "/r.bin", data);
    std::string pkg = b.package({file_ent(src.path + "/r.bin", "/", 100000)}, {"ua"});
    upload_all(b, pkg);
    const std::string id = server.file_ids(pkg)[0];
    const std::string dest = a.local.path + "/dl";
    // a partial from an earlier run holds the first 30000 bytes
    mkdir(dest.c_str(), 0755);
    // The name has to be the id plus .halvo, as that is where the library looks for a partial. The
    // bytes are the true start of the file, since the resumed run adds the rest behind them.
    write_file(dest + "/" + id + ".halvo", data.substr(0, 30000));
    ASSERT_EQ(HLVC_ReceiveFile(a.h, id.c_str(), dest.c_str(), 1), 0);
    ASSERT_TRUE(a.rec.wait_count(HLVC_EVT_DOWNLOAD_FINISH, id, 1));
    EXPECT_EQ(read_file(dest + "/r.bin"), data);
    {
        std::lock_guard<std::mutex> lk(a.io.mu);
        // The open at 30000 shows that the existing bytes were kept. The right contents alone
        // would not rule out a full download.
        EXPECT_EQ(a.io.opens.back(), std::make_pair(0, int64_t{30000}));
    }
    EXPECT_EQ(HLVC_ReceiveFile(a.h, id.c_str(), dest.c_str(), 1), HLVC_E_DONE);

    // an interrupted download, then a reset: details, record and partial go
    hlvc_ctl_pace(10000, 5);
    // Set before the start so that the download cannot finish before the failure below is
    // injected.
    hlvc_ctl_hold(id.c_str(), 1);
    auto ids = id_block({id});
    // Clears the finished state first; otherwise the start below would be answered with
    // HLVC_E_DONE, as just checked.
    ASSERT_EQ(HLVC_ResetFilesTransferDetail(a.h, 1, ids.data(), 1), 0);
    ASSERT_EQ(HLVC_ReceiveFile(a.h, id.c_str(), dest.c_str(), 1), 0);
    hlvc_ctl_fail(id.c_str(), 1005);
    ASSERT_TRUE(a.rec.wait_count(HLVC_EVT_DOWNLOAD_STOP, id, 1));
    // A failure keeps the partial for a later resume. It takes the reset below to delete it.
    EXPECT_TRUE(exists(dest + "/" + id + ".halvo"));
    FileTransferDetail d;
    ASSERT_TRUE(detail(a.h, HLVC_SIDE_RECEIVE, id, d));
    EXPECT_EQ(d.state, 3);
    ASSERT_EQ(HLVC_ResetFilesTransferDetail(a.h, 1, ids.data(), 1), 0);
    EXPECT_FALSE(exists(dest + "/" + id + ".halvo"));
    EXPECT_FALSE(download_row(a.udb, id).found);
    // False here means that the library no longer reports the transfer, not that it reports an
    // empty one.
    EXPECT_FALSE(detail(a.h, HLVC_SIDE_RECEIVE, id, d));
    char seen[4 * HLVC_ID_SIZE];
    // There is room for four ids and two resets were made. The second id starts one slot further
    // on, at HLVC_ID_SIZE.
    ASSERT_EQ(hlvc_ctl_reset_ids(seen, 4), 2);
    EXPECT_STREQ(seen + HLVC_ID_SIZE, id.c_str());
}

TEST_F(TransferTest, ReceivedContainerIsUnpackedAndRemoved)
{
    Client b(server, "tok-b");
    Client a(server, "tok-a");
    std::vector<std::string> files;
    for (int i = 0; i < 4; ++i) {
        files.push_back(src.path + "/m" + std::to_string(i) + ".txt");
        // The lengths 500 to 503 and the seeds 20 to 23 make every member different, so a mix-up
        // between them would show.
        write_file(files.back(), pattern(500 + static_cast<size_t>(i), static_cast<unsigned>(i) + 20));
    }
    std::string pkg = b.package({container_ent(b.io, files, src.path + "/m0.txt.9-4.halvo.append")}, {"ua"});
    upload_all(b, pkg);
    const std::string id = server.file_ids(pkg)[0];
    const std::string dest = a.local.path + "/dl";
    ASSERT_EQ(HLVC_ReceiveFile(a.h, id.c_str(), dest.c_str(), 1), 0);
    ASSERT_TRUE(a.rec.wait_count(HLVC_EVT_DOWNLOAD_FINISH, id, 1));
    // container_ent names the members "/" plus the base name, so they land directly in the
    // destination folder.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(read_file(dest + "/m" + std::to_string(i) + ".txt"), read_file(files[static_cast<size_t>(i)]));
    EXPECT_FALSE(exists(dest + "/" + id + ".halvo"));
    Row r = download_row(a.udb, id);
    EXPECT_EQ(r.state, 2);
    // The flag marks a record whose result is several files. The path in it is therefore cut back
    // to its folder, here the destination.
    EXPECT_EQ(r.flag, 1);
    EXPECT_EQ(located(r, id), dest + "/");
}

// Names, folders and modes of another user's package are outside input.
TEST_F(TransferTest, ReceivedPathsStayInsideDestination)
{
    Client b(server, "tok-b");
    Client a(server, "tok-a");
    write_file(src.path + "/p.bin", "payload");
    // Each row pairs a hostile path, name and mode with what must come out. Climbing parts are
    // dropped and not resolved, so /a/../../b/ gives a/b and not b. A slash inside a name becomes
    // an underscore: ../passwd turns into .._passwd. The bits above 0777 are removed, so 0104755
    // leaves 0755. The name .. leaves nothing usable; expected is null there and the file is
    // looked for under its id.
    struct Case {
        const char *path, *name;
        int mode;
        const char *expected;  // below the destination
        unsigned perm;
    } cases[] = {
        {"/../../", "esc1", 0100644, "esc1", 0644},
        {"/a/../../b/", "esc2", 0100644, "a/b/esc2", 0644},
        {"/etc/", "../passwd", 0104755, "etc/.._passwd", 0755},
        {"//", "x/y", 0106777 | 01000, "x_y", 0777},
        {"/./", "..", 0100600, nullptr, 0600},
    };
    std::vector<FileEnt> ents;
    for (const Case &c : cases) {
        FileEnt e = file_ent(src.path + "/p.bin", c.path, 7);
        // Replaces the name but leaves abs_path alone, so the upload still reads the real p.bin
        // with its 7 bytes.
        snprintf(e.name, sizeof e.name, "%s", c.name);
        e.mode = c.mode;
        ents.push_back(e);
    }
    std::string pkg = b.package(ents, {"ua"});
    upload_all(b, pkg);
    auto ids = server.file_ids(pkg);
    TempDir outer;
    // Two levels below the temporary folder, so a path that climbs one or two steps still ends
    // inside outer, where the checks below can find it and the cleanup removes it.
    const std::string dest = outer.path + "/in/dl";
    for (size_t i = 0; i < ids.size(); ++i) {
        ASSERT_EQ(HLVC_ReceiveFile(a.h, ids[i].c_str(), dest.c_str(), 1), 0);
        ASSERT_TRUE(a.rec.wait_count(HLVC_EVT_DOWNLOAD_FINISH, ids[i], 1)) << i;
        std::string where = dest + "/" + (cases[i].expected ? cases[i].expected : ids[i]);
        EXPECT_EQ(read_file(where), "payload") << i;
        struct stat st;
        ASSERT_EQ(stat(where.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, cases[i].perm) << i;
    }
    EXPECT_FALSE(exists(outer.path + "/esc1"));
    EXPECT_FALSE(exists(outer.path + "/in/esc1"));
    EXPECT_FALSE(exists(outer.path + "/in/b"));

    // a container whose member climbs out is refused as a whole
    write_file(src.path + "/m.txt", "member");
    FileEnt c = container_ent(b.io, {src.path + "/m.txt"}, src.path + "/evil.halvo.append");
    {
        std::lock_guard<std::mutex> lk(b.io.mu);
        auto &items = b.io.containers[src.path + "/evil.halvo.append"];
        // Changed after container_ent has stored the list, since that function builds plain names
        // from the files. The upload reads its members from this list.
        snprintf(items[0].name, sizeof items[0].name, "../../evil.txt");
    }
    // Worked out again because the member name is now longer than when the entry was made, and the
    // entry has to match the container that will be read.
    c.size = static_cast<int64_t>(mfile_get_size(b.io.containers[src.path + "/evil.halvo.append"].data(), 1));
    std::string evil = b.package({c}, {"ua"});
    upload_all(b, evil);
    std::string cid = server.file_ids(evil)[0];
    // The start itself is accepted. The refusal shows later, as a stop event in place of a finish.
    ASSERT_EQ(HLVC_ReceiveFile(a.h, cid.c_str(), dest.c_str(), 1), 0);
    ASSERT_TRUE(a.rec.wait_count(HLVC_EVT_DOWNLOAD_STOP, cid, 1));
    // From in/dl the member name leads to outer/evil.txt. The next check covers a climb of a
    // single step.
    EXPECT_FALSE(exists(outer.path + "/evil.txt"));
    EXPECT_FALSE(exists(outer.path + "/in/evil.txt"));
    EXPECT_EQ(a.rec.count(HLVC_EVT_DOWNLOAD_FINISH, cid), 0);
}

}  // namespace
