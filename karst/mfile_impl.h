/* Layout of a merged-file stream handle and of the member list it is made
 * from, shared by the stream, its read-ahead, the list and the folder walk. */
#ifndef KARST_MFILE_IMPL_H
#define KARST_MFILE_IMPL_H

#include "karst_internal.h"

#include <pthread.h>

#define HEADER_FIXED 8
#define RECORD_FIXED 28

/* A record's name, padded to whole 4-byte words. */
static inline uint32_t padded_len(size_t n) { return (uint32_t)((n + 3) & ~(size_t)3); }

static inline void put16be(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}

struct member {
    uint64_t start;    /* offset of the member's first byte in the stream */
    uint64_t size;
    uint32_t path_off; /* local path inside the handle's path arena */
    uint32_t base_off; /* its last component, 0 when the path has no '/' */
    uint32_t folder;   /* run of neighbours in the same folder, counted from 1 */
    uint32_t shared;   /* that folder holds the next or previous member too */
    uint32_t name_off; /* the member's record in the header */
};

/* Members in stream order with their local paths and the stream header,
 * which an open stream adopts as they are.  Until then a member's start
 * counts from the end of the header. */
struct mfile_list {
    struct member *members;
    uint32_t count;
    size_t member_cap;
    char *paths; /* local paths, each NUL-terminated */
    size_t paths_len, paths_cap;
    unsigned char *header; /* the fixed 8 bytes are written at the open */
    size_t header_len, header_cap;
    uint64_t body; /* the members' bytes */
};

/* Grows *buf (by doubling) to hold at least need elements of unit bytes,
 * *cap counting elements: 0, or -1 with *buf as it was. */
KARST_HIDDEN int k_grow(void **buf, size_t *cap, size_t need, size_t unit);
/* Room for this many more members, path bytes and header bytes: 0 or -1. */
KARST_HIDDEN int k_list_reserve(mfile_list *l, size_t members, size_t path_bytes, size_t header_bytes);
/* Appends a member whose texts are already checked (name 1..511 bytes,
 * path at most 511): 0, or -1 with errno (E2BIG past 65535 members,
 * EOVERFLOW, ENOMEM). */
KARST_HIDDEN int k_list_append(mfile_list *l, const char *local_path, size_t plen, const char *name, size_t nlen,
                               uint64_t size, int32_t attr);

struct ahead;

struct mfile {
    uint16_t format;
    uint32_t count;
    struct member *members; /* members, paths and header never change once open */
    char *paths;
    unsigned char *header;
    uint64_t header_len;
    int32_t type;
    char path[KARST_PATH_MAX];
    char path2[KARST_PATH_MAX];
    FILE *fp;          /* plain file (type 1) */
    int fd;            /* open member file (type 0), -1 for none */
    int dir_fd;        /* folder of a run of members, -1 for none */
    uint32_t dir_run;  /* the run dir_fd belongs to */
    int no_noatime;    /* O_NOATIME was refused (files of another user) */
    uint32_t fd_index; /* member that fd belongs to */
    uint32_t cur;      /* member the next read starts in */
    uint64_t pos;
    uint64_t total;
    threadpoll *pool;      /* read-ahead workers, made on the first member read */
    struct ahead *ahead;   /* read-ahead window, NULL when reading directly */
    int ahead_tried;       /* the read-ahead was started once (or refused) */
    int running;
    pthread_mutex_t lock;    /* guards running */
    pthread_mutex_t io_lock; /* serialises reads, seeks and writes */
};

/* The folder of member m opened for openat, or -1. */
KARST_HIDDEN int k_member_folder(const mfile *f, const struct member *m);
/* Opens member m for reading, relative to dir_fd when it is its folder's
 * descriptor (else -1); *no_noatime remembers a refused O_NOATIME. */
KARST_HIDDEN int k_member_open(const mfile *f, const struct member *m, int dir_fd, int *no_noatime);

/* Read-ahead of a merged stream: while the caller consumes a member, the
 * next ones are opened and read whole on the handle's pool.  Called under
 * io_lock. */
KARST_HIDDEN void k_ahead_start(mfile *f);
/* Member i ready in memory: 1 and *data its whole bytes (valid until
 * k_ahead_done), or 0 when the caller reads it itself (too large, not read
 * fully, or no read-ahead). */
KARST_HIDDEN int k_ahead_take(mfile *f, uint32_t i, const unsigned char **data);
/* The caller is past member i. */
KARST_HIDDEN void k_ahead_done(mfile *f, uint32_t i);
/* Ends the read-ahead: waits for its tasks, frees its memory and the pool. */
KARST_HIDDEN void k_ahead_stop(mfile *f);

#endif
