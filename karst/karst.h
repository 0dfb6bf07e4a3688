/*
 * libkarst: merged-file streams, TLV codec, path and file helpers and a
 * dynamic thread pool.  Plain C11; every buffer belongs to the caller, who
 * passes its size.  Results are 0 for success and -1 for failure (-2 for a
 * TLV buffer that is too short) unless a function says otherwise.
 *
 * Include as:  #include "karst.h"   (the target `karst` exports its folder)
 */
#ifndef KARST_KARST_H
#define KARST_KARST_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#if defined(_WIN32)
#define KARST_API
#else
#define KARST_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Longest path or member name kept by the library, NUL included. */
#define KARST_PATH_MAX 512

/* ------------------------------------------------------------------ */
/* Merged-file stream                                                  */
/* ------------------------------------------------------------------ */

/* Stream type of an mfile_info. */
#define MFILE_TYPE_MERGED 0
#define MFILE_TYPE_PLAIN 1

/* Format word at the start of every merged stream. */
#define MFILE_FORMAT 4

/* Most members one stream can carry (the count on the wire is 16 bits). */
#define MFILE_MAX_MEMBERS 65535

/* One member of a merged stream. */
typedef struct mfile_item {
    char local_path[KARST_PATH_MAX]; /* the member's local file */
    char name[KARST_PATH_MAX];       /* name inside the stream, 1..511 bytes */
    uint64_t size;                   /* bytes the member contributes */
    int32_t attr;                    /* attribute (the client passes the mode) */
} mfile_item;

/* What mfopen opens. */
typedef struct mfile_info {
    int32_t type;             /* MFILE_TYPE_MERGED or MFILE_TYPE_PLAIN */
    uint32_t count;           /* members (merged) */
    const mfile_item *items;  /* members (merged); copied by mfopen (mfopen_list
                                 takes a member list without a copy) */
    char path[KARST_PATH_MAX];  /* the plain file (plain) */
    char path2[KARST_PATH_MAX]; /* destination folder of a received container;
                                   kept in the handle, not used by libkarst */
} mfile_info;

/* An open merged stream or plain file (opaque). */
typedef struct mfile mfile;

/* Argument of thread_unzip: copy one member out of a stored container.
 * Allocate it with malloc; thread_unzip frees it. */
typedef struct mfile_unzip_task {
    mfile *handle;              /* its `running` flag governs the copy; null: always copy */
    char path[KARST_PATH_MAX];  /* the merged file */
    int64_t offset;             /* the member's offset in it */
    uint64_t size;              /* the member's size */
    char dest[KARST_PATH_MAX];  /* destination file */
} mfile_unzip_task;

/* Length of the stream made of these members: 0 for null items, 8 for count 0. */
KARST_API uint64_t mfile_get_size(const mfile_item *items, uint32_t count);

/* Open a merged stream (type 0, mode unused) or a plain file (type 1, mode as
 * for fopen).  Null on a null argument, an unopenable file, more than 65535
 * members, an empty or unterminated name, an unterminated path, or no memory. */
KARST_API mfile *mfopen(const mfile_info *info, const char *mode);

/* Absolute seek from the stream start.  A merged stream sought to or beyond
 * its end stays at its end.  0 or -1. */
KARST_API int mfseek(mfile *f, uint64_t offset);

/* Read size * count bytes (below 2^31) of a merged stream: bytes copied,
 * 0 at the end, -1 on failure.  A read that has gathered bytes before a
 * failure returns them; the failure is reported by the next read.
 * A plain-file handle gives 0.  From the first read of a stream of 16
 * members or more, eight threads of the handle read the next members ahead
 * (at most 1024 members and 4 MiB, members over 256 KiB excluded; in
 * batches through io_uring where the kernel takes them); what the
 * caller receives, and when a read fails, is the same as without them. */
KARST_API int mfread(void *buf, size_t size, size_t count, mfile *f);

/* Write to a plain-file handle: bytes written, or -1 (also for merged). */
KARST_API int mfwrite(const void *data, size_t size, size_t count, mfile *f);

/* Close and release the handle: 0, or -1 for null. */
KARST_API int mfclose(mfile *f);

/* A member list built in place: the member records, paths and stream
 * header exactly as an open stream keeps them, so that mfopen_list takes
 * them over without a copy and no 1 KiB mfile_item is ever made. */
typedef struct mfile_list mfile_list;

/* An empty list, or null when out of memory. */
KARST_API mfile_list *mfile_list_create(void);
/* Releases a list that was not handed to mfopen_list (null is ignored). */
KARST_API void mfile_list_free(mfile_list *list);
/* Appends one member (the texts are copied; name 1..511 bytes, local path at
 * most 511): 0, or -1 with errno EINVAL, ENAMETOOLONG, E2BIG (65535 members),
 * EOVERFLOW or ENOMEM, the list unchanged. */
KARST_API int mfile_list_add(mfile_list *list, const char *local_path, const char *name, uint64_t size,
                             int32_t attr);
/* Appends every regular file below folder, depth first: a folder's files
 * sorted by name (byte order), then its subfolders sorted by name, each
 * with everything below it.  Symbolic links are not
 * followed and are no members, nor are other non-regular files.  A member's
 * name is prefix (may be null) followed by its path relative to folder, its
 * local path folder "/" that path, its attribute its file mode (type and
 * permission bits).  Folders are listed on several threads; the result does
 * not depend on their number.  An entry that vanishes during the walk is
 * left out.  0, or -1 with errno and the list unchanged: the folder or a
 * folder below it cannot be opened or read (EACCES, ...), a member's name or
 * local path would be 512 bytes or longer (ENAMETOOLONG), more than 65535
 * members (E2BIG), or ENOMEM. */
KARST_API int mfile_list_add_folder(mfile_list *list, const char *folder, const char *prefix);
/* Number of members (0 for null). */
KARST_API uint32_t mfile_list_count(const mfile_list *list);
/* Length of the stream these members make, as mfile_get_size gives it
 * (0 for null, 8 for no member). */
KARST_API uint64_t mfile_list_size(const mfile_list *list);
/* Member i copied into the caller's record (zero-filled first): 0 or -1. */
KARST_API int mfile_list_get(const mfile_list *list, uint32_t i, mfile_item *out);
/* Opens the merged stream of the list's members, as mfopen does for the same
 * members.  The stream takes the list over in every case: it is freed with
 * the stream, or at once when null is returned (null list, no memory). */
KARST_API mfile *mfopen_list(mfile_list *list);

/* Unpack the stored container at path into dest_folder, consuming at most
 * `available` bytes of it.  0 when every member is in place, -1 otherwise;
 * call again with more bytes to continue (complete members are skipped). */
KARST_API int mfile_unzip(const char *path, int64_t available, const char *dest_folder);

/* Process-wide unpack cancel flag, guarded by unzip_lock. */
KARST_API extern int is_cancel_unzip;
KARST_API extern pthread_mutex_t unzip_lock;

KARST_API int mfile_unzip_init(void); /* clear the cancel flag; 0 */
KARST_API int mfile_unzip_stop(void); /* set the cancel flag; 0 */
KARST_API int is_cancel(void);        /* the cancel flag */

/* Thread-pool task body: copy one member (see mfile_unzip_task); frees arg. */
KARST_API void thread_unzip(void *arg);

/* ------------------------------------------------------------------ */
/* TLV codec: tag and length big-endian, value padded to 4 bytes       */
/* ------------------------------------------------------------------ */

#define TLV_ERR_ARG (-1)
#define TLV_ERR_SHORT (-2)

typedef struct tlv {
    uint16_t tag;
    uint16_t length;            /* value bytes, without padding */
    const unsigned char *value; /* not owned */
    uint16_t size;              /* wire size: 4 + padded length; 0 = not set */
} tlv;

KARST_API void tlv_init(tlv *e);
KARST_API void tlv_clear(tlv *e);
KARST_API int tlv_set(tlv *e, uint16_t tag, const void *value, int length);
KARST_API int tlv_set_string(tlv *e, uint16_t tag, const char *text);
KARST_API int tlv_put(const tlv *e, void *out, int avail);
KARST_API int tlv_append(const tlv *e, void *buf, int avail, int index);
/* These two return the element's wire size on success. */
KARST_API int tlv_raw_put(void *out, int avail, uint16_t tag, const void *value, int length);
KARST_API int tlv_raw_append(void *buf, int avail, uint16_t tag, const void *value,
                             int length, int index);
KARST_API int tlv_parse(tlv *e, const void *buf, int avail);
KARST_API int tlv_raw_parse(tlv *e, const void *buf, int bufsize, int index);

/* ------------------------------------------------------------------ */
/* Path and file helpers                                               */
/* ------------------------------------------------------------------ */

/* Text transforms: copy src into dst (at most size - 1 bytes, zero-filled,
 * NUL-terminated), then transform in place.  Always 0. */
KARST_API int path_format(const char *src, char *dst, size_t size);
KARST_API int path_addPrefix(const char *src, char *dst, size_t size);
KARST_API int path_addSuffix(const char *src, char *dst, size_t size);
KARST_API int path_removePrefix(const char *src, char *dst, size_t size);
KARST_API int path_removeSuffix(const char *src, char *dst, size_t size);
KARST_API int file_path(const char *src, char *dst, size_t size);
KARST_API int file_name(const char *src, char *dst, size_t size);

KARST_API int isdir(const char *path); /* 1 for a folder, else 0 */
KARST_API int folder_access(const char *path);
KARST_API int file_access(const char *path);
/* Create every missing folder of path (at most 511 bytes). */
KARST_API int folder_touch(const char *path, int mode);
/* Create an empty file unless path exists. */
KARST_API int file_touch(const char *path, int mode);
KARST_API int file_rename(const char *oldpath, const char *newpath);
KARST_API int file_remove(const char *path);
KARST_API FILE *file_open(const char *path, const char *mode);
KARST_API int file_allocate(const char *path);
KARST_API int file_mode(const char *path, int *mode);
KARST_API int file_size(const char *path, uint64_t *size);
KARST_API int file_lasttime_write(const char *path, int64_t *mtime);
/* src itself when free, else "base(n).ext" for the first free n. */
KARST_API int file_uniqueName(const char *src, char *dst, size_t size);

/* ------------------------------------------------------------------ */
/* Thread pool                                                         */
/* ------------------------------------------------------------------ */

typedef struct threadpoll threadpoll;
typedef void (*threadpoll_task)(void *arg);

KARST_API threadpoll *threadpoll_create(int min_threads, int max_threads, int queue_capacity);
/* Queue a task (blocks while the queue is full): 0, or -1 when stopping. */
KARST_API int threadpoll_add_task(threadpoll *pool, threadpoll_task fn, void *arg);
/* Stop: queued tasks are dropped, returns after every worker has ended. */
KARST_API int threadpoll_destroy(threadpoll *pool);
/* Release a pool whose threads have all ended (threadpoll_destroy does it). */
KARST_API int threadpoll_free(threadpoll *pool);
/* Thread bodies; the argument is the pool. */
KARST_API void *worker_thread(void *pool);
KARST_API void *manager_thread(void *pool);

#ifdef __cplusplus
}
#endif

#endif
