/* Keeps server state on local disk: it builds the folder and blob paths, opens the SQLite index
   and looks users up by token. The paths chain: the root goes into hks_server_dir, whose result
   both hks_open and hks_blob_path take. The handle from hks_open then serves the user functions
   until hks_close. A path that does not fit its buffer counts as a failure, so a shortened one is
   not reported as success. Nothing is kept in memory between calls apart from the SQLite handle. */
#define _POSIX_C_SOURCE 200809L
#include "hk_store.h"

#include <errno.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

/* This runs at each open, and IF NOT EXISTS leaves present tables untouched, so a column added
   here does not reach a store that already has the table. The seq columns give rows an insertion
   order, and files_by_package serves reading one package's files in that order. */
const char hks_schema_sql[] =
    "CREATE TABLE IF NOT EXISTS users("
    " user_id TEXT PRIMARY KEY,"
    " account TEXT NOT NULL,"
    " token TEXT NOT NULL UNIQUE);"
    "CREATE TABLE IF NOT EXISTS projects("
    " id TEXT PRIMARY KEY,"
    " name TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS packages("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " id TEXT NOT NULL UNIQUE,"
    " project_id TEXT NOT NULL DEFAULT '',"
    " project_name TEXT NOT NULL DEFAULT '',"
    " title TEXT NOT NULL DEFAULT '',"
    " notes TEXT NOT NULL DEFAULT '',"
    " create_at INTEGER NOT NULL DEFAULT 0,"
    " size INTEGER NOT NULL DEFAULT 0,"
    " files_num INTEGER NOT NULL DEFAULT 0,"
    " files_num_file INTEGER NOT NULL DEFAULT 0,"
    " dir_num_empty INTEGER NOT NULL DEFAULT 0,"
    " sender TEXT NOT NULL DEFAULT '',"
    " is_deleted INTEGER NOT NULL DEFAULT 0,"
    " is_disable INTEGER NOT NULL DEFAULT 0,"
    " download_resets INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS receivers("
    " package_id TEXT NOT NULL,"
    " user_id TEXT NOT NULL,"
    " PRIMARY KEY(package_id, user_id));"
    "CREATE TABLE IF NOT EXISTS files("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " id TEXT NOT NULL UNIQUE,"
    " package_id TEXT NOT NULL,"
    " project_id TEXT NOT NULL DEFAULT '',"
    " composition INTEGER NOT NULL DEFAULT 0,"
    " name TEXT NOT NULL DEFAULT '',"
    " type INTEGER NOT NULL DEFAULT 0,"
    " mode INTEGER NOT NULL DEFAULT 0,"
    " size INTEGER NOT NULL DEFAULT 0,"
    " path TEXT NOT NULL DEFAULT '',"
    " abs_path TEXT NOT NULL DEFAULT '',"
    " digest_method INTEGER NOT NULL DEFAULT 0,"
    " digest TEXT NOT NULL DEFAULT '',"
    " encryption_type INTEGER NOT NULL DEFAULT 0,"
    " encryption_block_size INTEGER NOT NULL DEFAULT 0,"
    " stored INTEGER NOT NULL DEFAULT 0,"
    " complete INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS files_by_package ON files(package_id, seq);"
    "CREATE TABLE IF NOT EXISTS transfer_errors("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " package_id TEXT NOT NULL,"
    " user_id TEXT NOT NULL DEFAULT '',"
    " operation TEXT NOT NULL DEFAULT '',"
    " errno INTEGER NOT NULL DEFAULT 0,"
    " errmsg TEXT NOT NULL DEFAULT '',"
    " at INTEGER NOT NULL DEFAULT 0);";

/* snprintf returns the length the whole text needs, without the terminator, so n equal to size
   already means a cut. With size 4, "abc" fits and "abcd" gives -1, leaving "abc" in out. */
static int copy_out(char *out, size_t size, const char *text)
{
    int n = snprintf(out, size, "%s", text);
    return (n < 0 || (size_t)n >= size) ? -1 : 0;
}

int hks_default_root(char *out, size_t size)
{
    const char *env = getenv("HALVOKIT_STORE");
    /* A variable that is set but empty counts as unset, here and for the two below. */
    if (env && *env)
        return copy_out(out, size, env);
    const char *xdg = getenv("XDG_DATA_HOME");
    int n;
    if (xdg && *xdg) {
        n = snprintf(out, size, "%s/velbrook/halvokit-store", xdg);
    } else {
        const char *home = getenv("HOME");
        /* Without a home folder the store lands under the current directory. */
        n = snprintf(out, size, "%s/.local/share/velbrook/halvokit-store", home && *home ? home : ".");
    }
    return (n < 0 || (size_t)n >= size) ? -1 : 0;
}

/* The domain becomes part of a folder name, so separators, spaces, control bytes and non-ASCII
   bytes are refused. A colon passes, which lets IPv6 literals through. */
static int valid_host(const char *d)
{
    size_t n = strlen(d);
    if (n == 0 || n > 253 || strcmp(d, ".") == 0 || strcmp(d, "..") == 0)
        return 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)d[i];
        if (c <= 0x20 || c >= 0x7f || c == '/' || c == '\\')
            return 0;
    }
    return 1;
}

int hks_server_dir(const char *root, const char *domain, int port, char *out, size_t size)
{
    if (!root || !*root || !domain || !valid_host(domain) || port < 0 || port > 65535)
        return -1;
    if (strcmp(domain, "localhost") == 0 || strcmp(domain, "::1") == 0 || strcmp(domain, "[::1]") == 0)
        domain = "127.0.0.1";
    int n = snprintf(out, size, "%s/%s_%d", root, domain, port);
    return (n < 0 || (size_t)n >= size) ? -1 : 0;
}

int hks_valid_id(const char *id)
{
    if (!id)
        return 0;
    size_t n = strlen(id);
    if (n == 0 || n > 127 || strcmp(id, ".") == 0 || strcmp(id, "..") == 0)
        return 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)id[i];
        /* The range starts at 0x21, so a space is refused too. */
        if (c < 0x21 || c > 0x7e || c == '/' || c == '\\')
            return 0;
    }
    return 1;
}

/* Creates each missing parent by cutting the path at every slash in turn: "/a/b/blobs" makes "/a",
   then "/a/b", then the whole path. The walk starts at the second character so that a leading
   slash does not yield an empty name. */
static int make_dirs(const char *path)
{
    char buf[4096];
    if (copy_out(buf, sizeof buf, path) != 0)
        return -1;
    for (char *p = buf + 1; *p; ++p) {
        if (*p != '/')
            continue;
        *p = '\0';
        if (mkdir(buf, 0700) != 0 && errno != EEXIST)
            return -1;
        *p = '/';
    }
    if (mkdir(buf, 0700) != 0 && errno != EEXIST)
        return -1;
    /* EEXIST is accepted above, which also covers another process creating the folder first, but
       it holds for a plain file as well; this check tells the two apart. */
    struct stat st;
    return (stat(buf, &st) == 0 && S_ISDIR(st.st_mode)) ? 0 : -1;
}

int hks_open(const char *server_dir, sqlite3 **db)
{
    char path[4096];
    *db = NULL;
    /* Making the blobs folder also makes the server folder above it, which has to exist before
       SQLite can create store.db there. */
    if (snprintf(path, sizeof path, "%s/blobs", server_dir) >= (int)sizeof path || make_dirs(path) != 0)
        return -1;
    if (snprintf(path, sizeof path, "%s/store.db", server_dir) >= (int)sizeof path)
        return -1;
    sqlite3 *h = NULL;
    if (sqlite3_open_v2(path, &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, NULL) != SQLITE_OK) {
        /* SQLite usually hands back a handle even when opening fails, and it must still be closed. */
        sqlite3_close(h);
        return -1;
    }
    /* Set before the first statements, so that the switch to WAL and the table creation also wait,
       up to 10 seconds, for another process holding the lock. */
    sqlite3_busy_timeout(h, 10000);
    if (sqlite3_exec(h, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", NULL, NULL, NULL) != SQLITE_OK
        || sqlite3_exec(h, hks_schema_sql, NULL, NULL, NULL) != SQLITE_OK) {
        sqlite3_close(h);
        return -1;
    }
    *db = h;
    return 0;
}

void hks_close(sqlite3 *db)
{
    sqlite3_close(db);
}

int hks_blob_path(const char *server_dir, const char *file_id, char *out, size_t size)
{
    /* The id is the last part of the path, so this check keeps the result directly inside the
       blobs folder. */
    if (!hks_valid_id(file_id))
        return -1;
    int n = snprintf(out, size, "%s/blobs/%s", server_dir, file_id);
    return (n < 0 || (size_t)n >= size) ? -1 : 0;
}

int hks_put_user(sqlite3 *db, const char *user_id, const char *account, const char *token)
{
    if (!db || !hks_valid_id(user_id) || !account || !token || !*token)
        return -1;
    sqlite3_stmt *st = NULL;
    /* REPLACE deletes every row that clashes on user_id or token before inserting. With u1 holding
       t1 and u2 holding t2, storing u1 with t2 removes both rows and leaves only u1 with t2. */
    if (sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO users(user_id, account, token) VALUES(?, ?, ?)", -1, &st, NULL)
        != SQLITE_OK)
        return -1;
    sqlite3_bind_text(st, 1, user_id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, account, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, token, -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    return rc == SQLITE_DONE ? 0 : -1;
}

int hks_user_for_token(sqlite3 *db, const char *token, char *out, size_t size)
{
    if (!db || !token || !out || size == 0)
        return -1;
    /* Cleared up front, so out is an empty string on each later path that finds no user. */
    out[0] = '\0';
    sqlite3_stmt *st = NULL;
    if (sqlite3_prepare_v2(db, "SELECT user_id FROM users WHERE token = ?", -1, &st, NULL) != SQLITE_OK)
        return -1;
    sqlite3_bind_text(st, 1, token, -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(st);
    int result;
    if (rc == SQLITE_ROW) {
        /* The column text belongs to the statement and dies with it, so it is copied before the
           finalize below. */
        const unsigned char *u = sqlite3_column_text(st, 0);
        result = copy_out(out, size, u ? (const char *)u : "");
        if (result != 0)
            out[0] = '\0';
    } else {
        result = rc == SQLITE_DONE ? 1 : -1;
    }
    sqlite3_finalize(st);
    return result;
}
