// The fixture's store helpers: what a test puts into the served store and
// reads back from it.
#include "dev_server_impl.h"

#include <hk_store.h>

#include <cstdio>

namespace velbrook::devserver {

// Writes test data into the served store and reads it back, with exec and queryInt each running
// one statement under store.mu. A package must be added before its files, because addFile checks
// for the package row and then raises the figures that addPackage noted as automatic. Those notes
// live in autoCounts under the other mutex, mu, and the helpers here release one mutex before
// taking the other.
bool DevServer::Impl::exec(const char *sql, const std::vector<std::string> &text,
                           const std::vector<sqlite3_int64> &nums, int *changes)
{
    std::lock_guard<std::mutex> lock(store.mu);
    if (!store.db)
        return false;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(store.db, sql, -1, &st, nullptr) != SQLITE_OK)
        return false;
    // SQLite numbers parameters from 1, and i runs on from the texts into the numbers. In
    // addPackage six texts fill 1 to 6 and seven numbers fill 7 to 13, so plain '?' marks must
    // stand in that order.
    int i = 1;
    for (const std::string &t : text)
        sqlite3_bind_text(st, i++, t.c_str(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    for (sqlite3_int64 n : nums)
        sqlite3_bind_int64(st, i++, n);
    // Only a statement that ran to its end counts; a broken constraint or a busy database gives
    // another code and so false.
    bool ok = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_finalize(st);
    // Read while store.mu is still held, before another helper's statement can change the count.
    if (ok && changes)
        *changes = sqlite3_changes(store.db);
    return ok;
}

sqlite3_int64 DevServer::Impl::queryInt(const char *sql, const std::string &arg)
{
    std::lock_guard<std::mutex> lock(store.mu);
    sqlite3_stmt *st = nullptr;
    // Stays -1 when the store is closed, the statement does not prepare or no row matches.
    sqlite3_int64 v = -1;
    if (store.db && sqlite3_prepare_v2(store.db, sql, -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, arg.c_str(), static_cast<int>(arg.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW)
            v = sqlite3_column_int64(st, 0);
    }
    // Finalizing a null statement does nothing, so the paths that prepared none may come here too.
    sqlite3_finalize(st);
    return v;
}

bool DevServer::addUser(const std::string &userId, const std::string &account, const std::string &token)
{
    return storePutUser(d_->store, userId, account, token, nullptr);
}

bool DevServer::addProject(const std::string &id, const std::string &name)
{
    return storePutProject(d_->store, id, name, nullptr);
}

bool DevServer::addPackage(const Package &p)
{
    if (!hks_valid_id(p.id.c_str()))
        return false;
    bool ok = d_->exec(
        "INSERT INTO packages(id, project_id, project_name, title, notes, sender, create_at, size, files_num,"
        " files_num_file, dir_num_empty, is_deleted, is_disable) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {p.id, p.projectId, p.projectName, p.title, p.notes, p.sender},
        {p.createAt, p.size < 0 ? 0 : p.size, p.filesNum < 0 ? 0 : p.filesNum, p.filesNumFile < 0 ? 0 : p.filesNumFile,
         p.dirNumEmpty, p.deleted ? 1 : 0, p.disabled ? 1 : 0});
    if (!ok)
        return false;
    {
        std::lock_guard<std::mutex> lock(d_->mu);
        // Figures given as -1 were stored as 0 above; these flags tell addFile which of them to
        // raise.
        d_->autoCounts[p.id] = Impl::AutoCounts{p.size < 0, p.filesNum < 0, p.filesNumFile < 0};
    }
    // The call stands before "&& ok", so the remaining receivers are still added after one fails.
    for (const std::string &u : p.receivers)
        ok = addReceiver(p.id, u) && ok;
    return ok;
}

bool DevServer::addReceiver(const std::string &packageId, const std::string &userId)
{
    // A row skipped by OR IGNORE still ends in SQLITE_DONE, so it is reported as success.
    return hks_valid_id(packageId.c_str()) && hks_valid_id(userId.c_str())
           && d_->exec("INSERT OR IGNORE INTO receivers(package_id, user_id) VALUES(?, ?)", {packageId, userId}, {});
}

bool DevServer::addFile(const File &f)
{
    char blob[4096];
    if (!hks_valid_id(f.id.c_str()) || !hks_valid_id(f.packageId.c_str())
        || hks_blob_path(d_->serverDir.c_str(), f.id.c_str(), blob, sizeof blob) != 0)
        return false;
    // Checked before the blob is written, so an unknown package leaves no file behind. A closed
    // store gives -1 and is refused as well.
    if (d_->queryInt("SELECT COUNT(*) FROM packages WHERE id = ?", f.packageId) != 1)
        return false;
    std::int64_t size = f.size < 0 ? static_cast<std::int64_t>(f.content.size()) : f.size;
    FILE *out = std::fopen(blob, "wb");
    if (!out)
        return false;
    bool written = std::fwrite(f.content.data(), 1, f.content.size(), out) == f.content.size();
    // fclose comes first in the expression so the file is closed even after a short write; it can
    // also report a failed flush of buffered bytes.
    written = std::fclose(out) == 0 && written;
    if (!written)
        return false;
    // With size 10 and 4 bytes of content, a complete file records 10 stored and an incomplete one
    // 4.
    std::int64_t stored = f.complete ? size : static_cast<std::int64_t>(f.content.size());
    // The package id is bound twice, as second and fourth text, because the fallback project
    // lookup needs it too. Eight texts and nine numbers therefore fill 17 marks for 16 columns.
    if (!d_->exec("INSERT INTO files(id, package_id, project_id, name, path, abs_path, digest, composition, type, mode,"
                  " size, digest_method, encryption_type, encryption_block_size, stored, complete)"
                  " VALUES(?, ?, COALESCE(NULLIF(?, ''), (SELECT project_id FROM packages WHERE id = ?)), ?, ?, ?, ?,"
                  " ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  {f.id, f.packageId, f.projectId, f.packageId, f.name, f.path, f.absPath, f.digest},
                  {f.composition, f.type, f.mode, size, f.digestMethod, f.encryptionType, f.encryptionBlockSize,
                   stored, f.complete ? 1 : 0}))
        return false;
    // All flags start false, so a package without a note, such as one already in the store folder,
    // keeps its figures.
    Impl::AutoCounts counts;
    {
        std::lock_guard<std::mutex> lock(d_->mu);
        auto it = d_->autoCounts.find(f.packageId);
        if (it != d_->autoCounts.end())
            counts = it->second;
    }
    bool ok = true;
    // The SQL names the number before the id, but exec binds texts first; ?1 and ?2 keep the two
    // matched.
    if (counts.size)
        ok = d_->exec("UPDATE packages SET size = size + ?2 WHERE id = ?1", {f.packageId}, {size}) && ok;
    if (counts.num)
        ok = d_->exec("UPDATE packages SET files_num = files_num + 1 WHERE id = ?", {f.packageId}, {}) && ok;
    // Entries of another type raise files_num but not this figure.
    if (counts.numFile && f.type == 0)
        ok = d_->exec("UPDATE packages SET files_num_file = files_num_file + 1 WHERE id = ?", {f.packageId}, {}) && ok;
    return ok;
}

bool DevServer::setPackageDeleted(const std::string &packageId, bool deleted)
{
    int n = 0;
    // An UPDATE that matches no row still succeeds, so only the count of changed rows reveals an
    // unknown id.
    return d_->exec("UPDATE packages SET is_deleted = ?2 WHERE id = ?1", {packageId}, {deleted ? 1 : 0}, &n) && n == 1;
}

bool DevServer::setPackageDisabled(const std::string &packageId, bool disabled)
{
    int n = 0;
    return d_->exec("UPDATE packages SET is_disable = ?2 WHERE id = ?1", {packageId}, {disabled ? 1 : 0}, &n) && n == 1;
}

bool DevServer::setFileComplete(const std::string &fileId, bool complete)
{
    int n = 0;
    // Completing a file lifts stored to its full size, say from 4 to 10; marking it incomplete
    // again leaves stored at 10.
    return d_->exec("UPDATE files SET complete = ?2, stored = CASE WHEN ?2 = 1 THEN size ELSE stored END WHERE id = ?1",
                    {fileId}, {complete ? 1 : 0}, &n)
           && n == 1;
}

int DevServer::packageDeleted(const std::string &packageId)
{
    return static_cast<int>(d_->queryInt("SELECT is_deleted FROM packages WHERE id = ?", packageId));
}

int DevServer::downloadResets(const std::string &packageId)
{
    return static_cast<int>(d_->queryInt("SELECT download_resets FROM packages WHERE id = ?", packageId));
}

std::vector<TransferError> DevServer::transferErrors()
{
    std::vector<TransferError> out;
    // Held until the last row is read, since this walks the rows itself instead of going through
    // exec or queryInt.
    std::lock_guard<std::mutex> lock(d_->store.mu);
    sqlite3_stmt *st = nullptr;
    if (!d_->store.db
        || sqlite3_prepare_v2(d_->store.db,
                              "SELECT package_id, user_id, operation, errno, errmsg, at FROM transfer_errors ORDER BY seq",
                              -1, &st, nullptr)
               != SQLITE_OK)
        return out;
    // A NULL column comes back as a null pointer, which std::string must not be built from.
    auto text = [st](int c) {
        const unsigned char *t = sqlite3_column_text(st, c);
        return t ? std::string(reinterpret_cast<const char *>(t)) : std::string();
    };
    while (sqlite3_step(st) == SQLITE_ROW) {
        TransferError e;
        e.packageId = text(0);
        e.userId = text(1);
        e.operation = text(2);
        e.err = sqlite3_column_int(st, 3);
        e.errmsg = text(4);
        e.at = sqlite3_column_int64(st, 5);
        out.push_back(std::move(e));
    }
    sqlite3_finalize(st);
    return out;
}

}  // namespace velbrook::devserver
