/* Whole-member reads handed to the kernel a batch at a time (io_uring). */
#ifndef KARST_BATCH_READ_H
#define KARST_BATCH_READ_H

#include "karst_internal.h"

#define KBATCH_MAX 16 /* members per batch */

/* One member to read whole: opened relative to dir (a folder descriptor or
 * AT_FDCWD), read into buf. */
struct kread {
    int dir;
    const char *path;
    unsigned char *buf;
    uint64_t size;
    int open_error; /* out: 0, or the open's errno */
    int whole;      /* out: 1 when all size bytes were read */
};

struct kbatch;

/* A ring for one thread, or null when io_uring is missing or refused. */
KARST_HIDDEN struct kbatch *k_batch_open(void);
KARST_HIDDEN void k_batch_close(struct kbatch *b);
/* Reads up to KBATCH_MAX members; returns once the kernel is done with
 * every one of them.  0, or -1 when the ring refused the batch before
 * taking any of it: the ring is then unusable and the members unread. */
KARST_HIDDEN int k_batch_read(struct kbatch *b, struct kread *r, uint32_t n, int noatime);

#endif
