// Queries on the server store. Every value is a bound parameter; every call
// holds the session's store mutex only for its own statements.
#include "internal.h"
#include "sql.h"

#include <sqlite3.h>

#include <cstring>

namespace hk {
namespace {

// Moves packages, receivers and files between the SQLite store and the library's structs. The
// functions that run statements on a Session lock its db_mu, which is not recursive, so none of
// them may call another while holding it. store_downloadable takes no lock itself and builds on
// store_get_file, adding the test override to the stored state. store_lookup_user works on a bare
// connection and locks nothing. A step that ends without a row means not found, while other
// failures become store errors, except in the seq queries, which fall back to the value they had
// or to 0.
const char kFileColumns[] =
    "f.id, f.package_id, f.project_id, f.name, f.path, f.abs_path, f.digest, f.composition, f.type,"
    " f.mode, f.digest_method, f.encryption_type, f.encryption_block_size, f.size, f.stored, f.complete";

// The indexes 0 to 15 follow the order of kFileColumns. A column added there must be read here
// too, and it shifts the indexes 16 to 19 that store_get_file reads after them.
void read_file(const Stmt &q, FileRow &r)
{
    r.id = q.text(0);
    r.package_id = q.text(1);
    r.project_id = q.text(2);
    r.name = q.text(3);
    r.path = q.text(4);
    r.abs_path = q.text(5);
    r.digest = q.text(6);
    r.composition = q.i32(7);
    r.type = q.i32(8);
    r.mode = q.i32(9);
    r.digest_method = q.i32(10);
    r.enc_type = q.i32(11);
    r.enc_block = q.i32(12);
    r.size = q.i64(13);
    r.stored = q.i64(14);
    r.complete = q.i32(15);
}

}  // namespace

// An unknown token gives HLVC_E_TOKEN and a failing query HLVC_E_STORE. uid and account are
// written only on a match.
int store_lookup_user(sqlite3 *db, const std::string &token, std::string &uid, std::string &account)
{
    Stmt q(db, "SELECT user_id, account FROM users WHERE token = ?");
    if (!q.ok())
        return HLVC_E_STORE;
    q.bind(1, token);
    int rc = q.step();
    if (rc == SQLITE_ROW) {
        uid = q.text(0);
        account = q.text(1);
        return HLVC_OK;
    }
    return rc == SQLITE_DONE ? HLVC_E_TOKEN : HLVC_E_STORE;
}

// MAX over an empty table is NULL, which COALESCE turns into 0. A failed query gives 0 as well.
int64_t store_max_seq(Session &s)
{
    std::lock_guard<std::mutex> lk(s.db_mu);
    Stmt q(s.db, "SELECT COALESCE(MAX(seq), 0) FROM packages");
    return q.step() == SQLITE_ROW ? q.i64(0) : 0;
}

// Returns one event per new package addressed to this user and advances since. With since 4,
// package 5 for someone else and package 6 for this user, the mark is 6, one event comes back and
// since becomes 6.
std::vector<Event> store_new_packages(Session &s, int64_t &since)
{
    std::vector<Event> out;
    std::lock_guard<std::mutex> lk(s.db_mu);
    // The mark first: a package stored after it is read has a higher seq and
    // is found by the next poll. (Reading it after the query would step over
    // a package stored in between, and its receivers would never hear of it.)
    int64_t mark = since;
    Stmt m(s.db, "SELECT COALESCE(MAX(seq), 0) FROM packages");
    if (m.step() == SQLITE_ROW && m.i64(0) > since)
        mark = m.i64(0);
    // An idle poll ends here after one cheap query; so does one whose mark could not be read,
    // leaving since as it was.
    if (mark == since)
        return out;
    // The upper bound matters as much as the lower one. Another connection may store package 7
    // after a mark of 6 was read; without the bound it would be reported now and again by the next
    // poll, which starts from 6.
    Stmt q(s.db,
           "SELECT p.seq, p.id, p.project_id FROM packages p"
           " JOIN receivers r ON r.package_id = p.id AND r.user_id = ?"
           " WHERE p.seq > ? AND p.seq <= ? AND p.is_deleted = 0 AND p.is_disable = 0 ORDER BY p.seq");
    q.bind(1, s.user_id).bind(2, since).bind(3, mark);
    while (q.step() == SQLITE_ROW) {
        Event e{};
        e.type = HLVC_EVT_NEW_PACKAGE;
        put_text(e.rec.pkgId, sizeof e.rec.pkgId, q.text(1));
        put_text(e.rec.projectId, sizeof e.rec.projectId, q.text(2));
        out.push_back(e);
    }
    // Packages of other users move the mark forward too.
    since = mark;
    return out;
}

// Checks and totals the input first, then writes the package, its receivers and its files in one
// transaction, so other connections see all of it or nothing. out is filled only after the commit
// and stays untouched on failure.
int store_create_package(Session &s, const std::string &project, const std::string &title,
                         const std::string &notes, const ReceiverEnt *rcv, int rcount,
                         const FileEnt *files, int fcount, int filesNumFile, int dirNumEmpty,
                         PackageRecord_t *out)
{
    // A null array is accepted only with a count of 0; a package without receivers or files is
    // allowed.
    if (!out || rcount < 0 || fcount < 0 || fcount > 1000000 || (rcount > 0 && !rcv) || (fcount > 0 && !files))
        return HLVC_E_INVALID;
    std::vector<std::string> receivers;
    for (int i = 0; i < rcount; ++i) {
        std::string id = field_text(rcv[i].id, sizeof rcv[i].id);
        if (!valid_id(id))
            return HLVC_E_INVALID;
        receivers.push_back(id);
    }
    int64_t total = 0;
    int file_entries = 0;
    for (int i = 0; i < fcount; ++i) {
        if (files[i].size < 0)
            return HLVC_E_INVALID;
        total += files[i].size;
        // Entries with a nonzero type count as files. A negative filesNumFile asks for this
        // number, so types 1, 0, 1 give 2; otherwise the caller's figure is stored unchecked.
        file_entries += files[i].type != 0;
    }
    if (filesNumFile < 0)
        filesNumFile = file_entries;

    std::string pkg_id = random_id("pk");
    int64_t created = now_s();
    std::lock_guard<std::mutex> lk(s.db_mu);
    // IMMEDIATE takes the write lock at once, so a competing writer is met here, before anything
    // needs rolling back, and not halfway through the inserts.
    if (sqlite3_exec(s.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return HLVC_E_STORE;
    bool ok = true;
    // An unknown project is no error: the name stays empty. The name is saved with the package as
    // a fallback for store_package_info, which prefers the current one in projects.
    std::string project_name;
    {
        Stmt q(s.db, "SELECT name FROM projects WHERE id = ?");
        q.bind(1, project);
        if (q.step() == SQLITE_ROW)
            project_name = q.text(0);
    }
    {
        Stmt q(s.db,
               "INSERT INTO packages(id, project_id, project_name, title, notes, create_at, size, files_num,"
               " files_num_file, dir_num_empty, sender) VALUES(?,?,?,?,?,?,?,?,?,?,?)");
        q.bind(1, pkg_id).bind(2, project).bind(3, project_name).bind(4, title).bind(5, notes);
        q.bind(6, created).bind(7, total).bind(8, static_cast<int64_t>(fcount));
        q.bind(9, static_cast<int64_t>(filesNumFile)).bind(10, static_cast<int64_t>(dirNumEmpty)).bind(11, s.user_id);
        ok = q.step() == SQLITE_DONE;
    }
    for (size_t i = 0; ok && i < receivers.size(); ++i) {
        // With OR IGNORE, a row refused by a uniqueness constraint is skipped and the step still
        // ends in SQLITE_DONE, so a repeated receiver does not fail the package.
        Stmt q(s.db, "INSERT OR IGNORE INTO receivers(package_id, user_id) VALUES(?, ?)");
        q.bind(1, pkg_id).bind(2, receivers[i]);
        ok = q.step() == SQLITE_DONE;
    }
    if (ok) {
        // One statement is prepared and reused for all the files. The inner block finalizes it
        // before the COMMIT.
        Stmt q(s.db,
               "INSERT INTO files(id, package_id, project_id, composition, name, type, mode, size, path,"
               " abs_path, digest_method, digest, encryption_type, encryption_block_size)"
               " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
        for (int i = 0; ok && i < fcount; ++i) {
            const FileEnt &f = files[i];
            q.bind(1, random_id("fl")).bind(2, pkg_id).bind(3, project).bind(4, static_cast<int64_t>(f.composition));
            q.bind(5, field_text(f.name, sizeof f.name)).bind(6, static_cast<int64_t>(f.type));
            q.bind(7, static_cast<int64_t>(f.mode)).bind(8, f.size).bind(9, field_text(f.path, sizeof f.path));
            q.bind(10, field_text(f.abs_path, sizeof f.abs_path)).bind(11, static_cast<int64_t>(f.digest_method));
            q.bind(12, field_text(f.digest, sizeof f.digest)).bind(13, static_cast<int64_t>(f.encryption_type));
            q.bind(14, static_cast<int64_t>(f.encryption_block_size));
            ok = q.step() == SQLITE_DONE;
            // SQLite refuses new binds on a statement that has been stepped until it is reset, so
            // the next file depends on this call.
            q.reset();
        }
    }
    // A COMMIT can fail, for example when the database is busy, and leave the transaction open.
    // The ROLLBACK covers that case as well as a failed insert; otherwise the next BEGIN on this
    // connection would fail.
    if (!ok || sqlite3_exec(s.db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_exec(s.db, "ROLLBACK", nullptr, nullptr, nullptr);
        return HLVC_E_STORE;
    }
    memset(out, 0, sizeof *out);
    put_text(out->pkg.id, sizeof out->pkg.id, pkg_id);
    put_text(out->pkg.project_id, sizeof out->pkg.project_id, project);
    put_text(out->pkg.project_name, sizeof out->pkg.project_name, project_name);
    put_text(out->pkg.title, sizeof out->pkg.title, title);
    put_text(out->pkg.notes, sizeof out->pkg.notes, notes);
    out->pkg.create_at = created;
    out->pkg.size = total;
    out->pkg.files_num = fcount;
    out->pkg.files_num_file = filesNumFile;
    // The record carries the sender's account name, while the packages row holds the user id.
    // store_package_info translates the id in the same way.
    put_text(out->sender, sizeof out->sender, s.account);
    return HLVC_OK;
}

// Fetches the file together with the facts a caller needs to judge access, but refuses nobody
// itself. The three pointers are optional, and row is written only when the file and its package
// exist.
int store_get_file(Session &s, const std::string &id, FileRow &row, std::string *sender, bool *receiver,
                   bool *open_pkg)
{
    std::lock_guard<std::mutex> lk(s.db_mu);
    // EXISTS yields a single 0 or 1 for this user. Joining receivers instead would repeat the file
    // once per receiver, or lose it when there are none. Its placeholder comes first in the text,
    // so the user id is bind 1 and the file id bind 2.
    std::string sql = std::string("SELECT ") + kFileColumns +
                      ", p.sender, p.is_deleted, p.is_disable,"
                      " EXISTS(SELECT 1 FROM receivers r WHERE r.package_id = f.package_id AND r.user_id = ?)"
                      " FROM files f JOIN packages p ON p.id = f.package_id WHERE f.id = ?";
    Stmt q(s.db, sql.c_str());
    if (!q.ok())
        return HLVC_E_STORE;
    q.bind(1, s.user_id).bind(2, id);
    int rc = q.step();
    if (rc != SQLITE_ROW)
        return rc == SQLITE_DONE ? HLVC_E_NOT_FOUND : HLVC_E_STORE;
    read_file(q, row);
    if (sender)
        *sender = q.text(16);
    // Open means neither deleted nor disabled.
    if (open_pkg)
        *open_pkg = q.i32(17) == 0 && q.i32(18) == 0;
    if (receiver)
        *receiver = q.i32(19) != 0;
    return HLVC_OK;
}

// An UPDATE that matches no row also ends in SQLITE_DONE, so an unknown id returns HLVC_OK.
int store_set_stored(Session &s, const std::string &id, int64_t stored, bool complete)
{
    std::lock_guard<std::mutex> lk(s.db_mu);
    Stmt q(s.db, "UPDATE files SET stored = ?, complete = ? WHERE id = ?");
    q.bind(1, stored).bind(2, static_cast<int64_t>(complete ? 1 : 0)).bind(3, id);
    return q.step() == SQLITE_DONE ? HLVC_OK : HLVC_E_STORE;
}

int store_package_info(Session &s, const std::string &pkg, PackageRecord_t *out)
{
    std::lock_guard<std::mutex> lk(s.db_mu);
    // The project name is the current one, or the copy saved with the package if the project is
    // gone. The sender is read twice: column 9 is the raw id for the permission test, column 10
    // the account to show, falling back to the id.
    Stmt q(s.db,
           "SELECT p.id, p.project_id, COALESCE((SELECT name FROM projects WHERE id = p.project_id), p.project_name),"
           " p.title, p.notes, p.create_at, p.size, p.files_num, p.files_num_file, p.sender,"
           " COALESCE((SELECT account FROM users WHERE user_id = p.sender), p.sender),"
           " EXISTS(SELECT 1 FROM receivers r WHERE r.package_id = p.id AND r.user_id = ?)"
           " FROM packages p WHERE p.id = ?");
    if (!q.ok())
        return HLVC_E_STORE;
    q.bind(1, s.user_id).bind(2, pkg);
    int rc = q.step();
    if (rc != SQLITE_ROW)
        return rc == SQLITE_DONE ? HLVC_E_NOT_FOUND : HLVC_E_STORE;
    // Only the sender or a listed receiver gets the record; for others out stays untouched.
    if (q.text(9) != s.user_id && q.i32(11) == 0)
        return HLVC_E_NOT_PERMITTED;
    memset(out, 0, sizeof *out);
    put_text(out->pkg.id, sizeof out->pkg.id, q.text(0));
    put_text(out->pkg.project_id, sizeof out->pkg.project_id, q.text(1));
    put_text(out->pkg.project_name, sizeof out->pkg.project_name, q.text(2));
    put_text(out->pkg.title, sizeof out->pkg.title, q.text(3));
    put_text(out->pkg.notes, sizeof out->pkg.notes, q.text(4));
    out->pkg.create_at = q.i64(5);
    out->pkg.size = q.i64(6);
    out->pkg.files_num = q.i32(7);
    out->pkg.files_num_file = q.i32(8);
    put_text(out->sender, sizeof out->sender, q.text(10));
    return HLVC_OK;
}

int store_downloadable(Session &s, const std::string &id, FileRow &row)
{
    bool receiver = false, open_pkg = false;
    int rc = store_get_file(s, id, row, nullptr, &receiver, &open_pkg);
    // An unknown file counts as not downloadable, not as a store error.
    if (rc == HLVC_E_NOT_FOUND)
        return 0;
    if (rc != HLVC_OK)
        return -1;
    // The override is consulted after store_get_file has released db_mu, so the two mutexes are
    // not nested. An override of 1 waives the open-package and receiver conditions but still needs
    // a complete file; with no override (-1) all three must hold.
    switch (ctl_downloadable(id)) {
    case 0: return 0;
    case 1: return row.complete ? 1 : 0;
    default: return (row.complete && open_pkg && receiver) ? 1 : 0;
    }
}

// The stored byte count and the complete flag of the row are not passed on.
void fill_filestat(const FileRow &r, FileStat_t *out)
{
    memset(out, 0, sizeof *out);
    put_text(out->id, sizeof out->id, r.id);
    out->composition = r.composition;
    put_text(out->name, sizeof out->name, r.name);
    out->type = r.type;
    out->mode = r.mode;
    out->size = r.size;
    put_text(out->path, sizeof out->path, r.path);
    put_text(out->abs_path, sizeof out->abs_path, r.abs_path);
    out->digest_method = r.digest_method;
    put_text(out->digest, sizeof out->digest, r.digest);
    out->encryption_type = r.enc_type;
    out->encryption_block_size = r.enc_block;
    put_text(out->package_id, sizeof out->package_id, r.package_id);
    put_text(out->project_id, sizeof out->project_id, r.project_id);
}

}  // namespace hk
