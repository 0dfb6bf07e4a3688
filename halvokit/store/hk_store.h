/* The stand-in transfer library's server state on local disk.
 *
 * One folder per server address holds an SQLite index ("store.db") and one
 * blob file per file id under "blobs/". The transfer library stand-in and
 * the development server both open it, so a package made through one is
 * seen by the other. The tables are described in halvokit/README.md.
 */
#ifndef HK_STORE_H
#define HK_STORE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sqlite3 sqlite3;

/* Root of all server folders: $HALVOKIT_STORE, else
 * $XDG_DATA_HOME/velbrook/halvokit-store, else
 * ~/.local/share/velbrook/halvokit-store. 0 on success, -1 if it does not fit. */
int hks_default_root(char *out, size_t size);

/* Folder of one server under root: "<root>/<domain>_<port>". localhost and
 * ::1 name the same server as 127.0.0.1. -1 for a domain that is not a
 * plain host name (empty, "/", "..", control characters) or too long. */
int hks_server_dir(const char *root, const char *domain, int port, char *out, size_t size);

/* An id the store accepts as a key and a file name: 1..127 printable ASCII
 * bytes, no "/" or "\\", not "." or "..". 1 when valid. */
int hks_valid_id(const char *id);

/* Opens (creating folder, blobs folder and tables as needed) the index of a
 * server folder, in WAL mode with a busy timeout, so several processes can
 * share it. 0 on success, -1 on failure (*db is NULL then). */
int hks_open(const char *server_dir, sqlite3 **db);
void hks_close(sqlite3 *db);

/* Path of a file's blob: "<server_dir>/blobs/<file_id>". -1 for an invalid id. */
int hks_blob_path(const char *server_dir, const char *file_id, char *out, size_t size);

/* Adds a user, or replaces the one with that user id; a token held by another
 * user moves to this one (tokens are unique). Bound parameters only.
 * 0 on success, -1 on failure (invalid user id, empty token, store error). */
int hks_put_user(sqlite3 *db, const char *user_id, const char *account, const char *token);

/* The user id holding token, into out. 0 found, 1 no such token (out is
 * empty), -1 store error or out too small. */
int hks_user_for_token(sqlite3 *db, const char *token, char *out, size_t size);

/* The schema, as SQL; hks_open applies it. */
extern const char hks_schema_sql[];

#ifdef __cplusplus
}
#endif

#endif
