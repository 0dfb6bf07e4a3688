// The user's download records: table file_download of the database that the
// client registers. The client reads it by column position, so the column
// order below is part of the format:
//   1 Is_Merged: 1 for a merged container (its location is the folder)
//   8 Local_Path: the destination folder with a trailing "/" while the
//     download is unfinished (the partial file is <folder><File_ID>.halvo),
//     the received file's path once finished
//  21 State: 0 idle, 1 transferring, 2 finished, 3 stopped
#include "internal.h"
#include "sql.h"

namespace hk {
namespace {

// Run at every `udb_open`, but IF NOT EXISTS leaves an existing table as it is, so a column added
// here does not reach databases already created. The numbers at the right are zero-based table
// positions.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS file_download("
    " File_ID TEXT PRIMARY KEY NOT NULL,"  // 0
    " Is_Merged INTEGER NOT NULL DEFAULT 0,"
    " Package_ID TEXT NOT NULL DEFAULT '',"
    " Project_ID TEXT NOT NULL DEFAULT '',"
    " File_Name TEXT NOT NULL DEFAULT '',"
    " Package_Path TEXT NOT NULL DEFAULT '',"  // 5
    " File_Size INTEGER NOT NULL DEFAULT 0,"
    " Composition INTEGER NOT NULL DEFAULT 0,"
    " Local_Path TEXT NOT NULL DEFAULT '',"  // 8
    " Received INTEGER NOT NULL DEFAULT 0,"
    " Mode INTEGER NOT NULL DEFAULT 0,"  // 10
    " Dest_Dir TEXT NOT NULL DEFAULT '',"
    " Start_Time INTEGER NOT NULL DEFAULT 0,"
    " Finish_Time INTEGER NOT NULL DEFAULT 0,"
    " Last_Time INTEGER NOT NULL DEFAULT 0,"
    " Pause_Time INTEGER NOT NULL DEFAULT 0,"  // 15
    " Duration INTEGER NOT NULL DEFAULT 0,"
    " Digest_Method INTEGER NOT NULL DEFAULT 0,"
    " Digest TEXT NOT NULL DEFAULT '',"
    " Package_Sender TEXT NOT NULL DEFAULT '',"
    " Error INTEGER NOT NULL DEFAULT 0,"  // 20
    " State INTEGER NOT NULL DEFAULT 0)";  // 21

}  // namespace

// The new database is opened and given its table before `s.udb` is touched, so a failure leaves
// the previous one in use.
int udb_open(Session &s, const std::string &path)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails, and it must still be closed;
        // closing null does nothing.
        sqlite3_close(db);
        return HLVC_E_STORE;
    }
    // Waits up to 10 seconds for another connection's lock instead of failing at once.
    sqlite3_busy_timeout(db, 10000);
    if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return HLVC_E_STORE;
    }
    // Every use of `s.udb` here holds this mutex, so the old handle is not closed in the middle of
    // a statement.
    std::lock_guard<std::mutex> lk(s.udb_mu);
    sqlite3_close(s.udb);
    s.udb = db;
    return HLVC_OK;
}

void udb_close(Session &s)
{
    std::lock_guard<std::mutex> lk(s.udb_mu);
    sqlite3_close(s.udb);
    s.udb = nullptr;
}

// Replaces the whole row of an earlier attempt, so its finish time and error are cleared; the
// continued clock comes in through `d`. `start_transfer` calls this holding `tr_mu`, so nothing
// under `udb_mu` may take that lock.
void udb_start(Session &s, const FileRow &r, const std::string &folder, const std::string &dest,
               const FileTransferDetail &d)
{
    std::lock_guard<std::mutex> lk(s.udb_mu);
    if (!s.udb)
        return;
    // 21 columns but 18 parameters: Finish_Time, Error and State are literals, so from Last_Time
    // on the bind index is one less than the column's place in this list.
    Stmt q(s.udb,
           "INSERT OR REPLACE INTO file_download(File_ID, Is_Merged, Package_ID, Project_ID, File_Name,"
           " Package_Path, File_Size, Composition, Local_Path, Received, Mode, Dest_Dir, Start_Time,"
           " Finish_Time, Last_Time, Pause_Time, Duration, Digest_Method, Digest, Error, State)"
           " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,0,?,?,?,?,?,0,1)");
    q.bind(1, r.id).bind(2, static_cast<int64_t>(r.composition == 4)).bind(3, r.package_id).bind(4, r.project_id);
    q.bind(5, r.name).bind(6, r.path).bind(7, r.size).bind(8, static_cast<int64_t>(r.composition));
    q.bind(9, folder).bind(10, d.finishSize).bind(11, static_cast<int64_t>(r.mode)).bind(12, dest);
    q.bind(13, d.startTime).bind(14, d.lastTime).bind(15, d.totalPauseTime).bind(16, d.durationTime);
    q.bind(17, static_cast<int64_t>(r.digest_method)).bind(18, r.digest);
    q.step();
}

// Only updates: without a row, as for a folder entry, nothing changes. The checkpoint in
// `run_download` calls it with the transfer's mutex held, so that mutex must not be taken here.
void udb_progress(Session &s, const std::string &id, const FileTransferDetail &d, int state, int error)
{
    std::lock_guard<std::mutex> lk(s.udb_mu);
    if (!s.udb)
        return;
    Stmt q(s.udb,
           "UPDATE file_download SET Received = ?, Last_Time = ?, Pause_Time = ?, Duration = ?, State = ?,"
           " Error = ? WHERE File_ID = ?");
    q.bind(1, d.finishSize).bind(2, d.lastTime).bind(3, d.totalPauseTime).bind(4, d.durationTime);
    q.bind(5, static_cast<int64_t>(state)).bind(6, static_cast<int64_t>(error)).bind(7, id);
    q.step();
}

// Path and state change in one statement, so no reader sees state 2 with the folder still in
// Local_Path.
void udb_finish(Session &s, const std::string &id, const std::string &local, const FileTransferDetail &d)
{
    std::lock_guard<std::mutex> lk(s.udb_mu);
    if (!s.udb)
        return;
    Stmt q(s.udb,
           "UPDATE file_download SET Local_Path = ?, Received = ?, Finish_Time = ?, Last_Time = ?,"
           " Duration = ?, Error = 0, State = 2 WHERE File_ID = ?");
    q.bind(1, local).bind(2, d.finishSize).bind(3, d.finishTime).bind(4, d.lastTime).bind(5, d.durationTime).bind(6, id);
    q.step();
}

// The row may be the last place that knows the partial file's folder, so `reset_details` reads it
// before deleting.
void udb_delete(Session &s, const std::string &id)
{
    std::lock_guard<std::mutex> lk(s.udb_mu);
    if (!s.udb)
        return;
    Stmt q(s.udb, "DELETE FROM file_download WHERE File_ID = ?");
    q.bind(1, id);
    q.step();
}

// Returns false with all outputs untouched when there is no database or no row. `partial` stays
// untouched for a finished download too, which keeps `reset_details` from unlinking anything for
// it.
bool udb_read(Session &s, const std::string &id, FileTransferDetail &d, std::string *partial, std::string *local,
              int *state)
{
    std::lock_guard<std::mutex> lk(s.udb_mu);
    if (!s.udb)
        return false;
    Stmt q(s.udb,
           "SELECT File_Size, Local_Path, Received, Start_Time, Finish_Time, Last_Time, Pause_Time, Duration,"
           " State FROM file_download WHERE File_ID = ?");
    q.bind(1, id);
    if (q.step() != SQLITE_ROW)
        return false;
    // Indexes follow the SELECT list, not the table: Local_Path is 1 here but 8 in the table.
    int64_t size = q.i64(0);
    int st = q.i32(8);
    d = FileTransferDetail{};
    put_text(d.fileId, sizeof d.fileId, id);
    d.finishSize = q.i64(2);
    d.startTime = q.i64(3);
    d.finishTime = q.i64(4);
    d.lastTime = q.i64(5);
    d.totalPauseTime = q.i64(6);
    d.durationTime = q.i64(7);
    // A record read back describes no running transfer.
    d.state = st == 1 ? 3 : st;
    // 300 of 1200 bytes gives 25; an unfinished file of size 0 gives 0 instead of dividing by
    // zero.
    d.percent = st == 2 ? 100.0f : size > 0 ? static_cast<float>(static_cast<double>(d.finishSize) * 100.0 / static_cast<double>(size)) : 0.0f;
    // The caller gets the stored state, so a row left at 1 reads as 1 here but as 3 in `d.state`.
    if (state)
        *state = st;
    // Folder "/d/a/" and id "X" give "/d/a/X.halvo", the path `run_download` writes to; this
    // relies on the trailing slash that `start_transfer` adds.
    if (st != 2 && partial)
        *partial = q.text(1) + id + ".halvo";
    if (local)
        *local = q.text(1);
    return true;
}

}  // namespace hk
