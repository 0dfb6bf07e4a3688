/* Whole-member reads in batches: for each member one open, one read and one
 * close, linked and handed to the kernel together through io_uring, one
 * system call for the batch instead of three per member.  Where io_uring
 * is missing or refused, batch_open gives null and the caller reads each
 * member itself. */
#define _GNU_SOURCE
#include "batch_read.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

struct kbatch {
    int fd;
    unsigned *sq_tail, *sq_mask, *sq_array, *cq_head, *cq_tail, *cq_mask;
    struct io_uring_sqe *sqes;
    struct io_uring_cqe *cqes;
    void *sq_map, *sqe_map;
    size_t sq_len, sqe_len;
    /* per member of the batch in hand: the three results */
    int res[KBATCH_MAX][3];
};

enum { OP_OPEN, OP_READ, OP_CLOSE };

static int ring_setup(unsigned entries, struct io_uring_params *p)
{
    return (int)syscall(SYS_io_uring_setup, entries, p);
}

static int ring_enter(int fd, unsigned submit, unsigned wait)
{
    return (int)syscall(SYS_io_uring_enter, fd, submit, wait, IORING_ENTER_GETEVENTS, NULL, 0);
}

void k_batch_close(struct kbatch *b)
{
    if (!b)
        return;
    if (b->sqe_map && b->sqe_map != MAP_FAILED)
        munmap(b->sqe_map, b->sqe_len);
    if (b->sq_map && b->sq_map != MAP_FAILED)
        munmap(b->sq_map, b->sq_len);
    if (b->fd >= 0)
        close(b->fd);
    free(b);
}

struct kbatch *k_batch_open(void)
{
#ifdef KARST_NO_IO_URING
    return NULL; /* as where the kernel has no io_uring or refuses it */
#endif
    struct kbatch *b = calloc(1, sizeof *b);
    if (!b)
        return NULL;
    struct io_uring_params p;
    memset(&p, 0, sizeof p);
    /* One thread submits and reaps: the kernel may skip what sharing needs. */
    p.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN;
    b->fd = ring_setup(3 * KBATCH_MAX, &p);
    if (b->fd < 0 && errno == EINVAL) { /* kernels before 6.0 know neither flag */
        memset(&p, 0, sizeof p);
        b->fd = ring_setup(3 * KBATCH_MAX, &p);
    }
    if (b->fd < 0 || !(p.features & IORING_FEAT_SINGLE_MMAP) || p.sq_entries < 3 * KBATCH_MAX ||
        p.cq_entries < 3 * KBATCH_MAX) {
        k_batch_close(b);
        return NULL;
    }
    size_t sq = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    size_t cq = p.cq_off.cqes + p.cq_entries * sizeof(struct io_uring_cqe);
    b->sq_len = sq > cq ? sq : cq;
    b->sq_map = mmap(NULL, b->sq_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, b->fd, IORING_OFF_SQ_RING);
    b->sqe_len = p.sq_entries * sizeof(struct io_uring_sqe);
    b->sqe_map = mmap(NULL, b->sqe_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, b->fd, IORING_OFF_SQES);
    if (b->sq_map == MAP_FAILED || b->sqe_map == MAP_FAILED) {
        k_batch_close(b);
        return NULL;
    }
    char *ring = b->sq_map;
    b->sq_tail = (unsigned *)(ring + p.sq_off.tail);
    b->sq_mask = (unsigned *)(ring + p.sq_off.ring_mask);
    b->sq_array = (unsigned *)(ring + p.sq_off.array);
    b->cq_head = (unsigned *)(ring + p.cq_off.head);
    b->cq_tail = (unsigned *)(ring + p.cq_off.tail);
    b->cq_mask = (unsigned *)(ring + p.cq_off.ring_mask);
    b->cqes = (struct io_uring_cqe *)(ring + p.cq_off.cqes);
    b->sqes = b->sqe_map;
    /* One file slot per member of a batch: opened files never enter the
     * process's descriptor table. */
    struct io_uring_rsrc_register files;
    memset(&files, 0, sizeof files);
    files.nr = KBATCH_MAX;
    files.flags = IORING_RSRC_REGISTER_SPARSE;
    if (syscall(SYS_io_uring_register, b->fd, IORING_REGISTER_FILES2, &files, sizeof files) != 0) {
        k_batch_close(b);
        return NULL;
    }
    return b;
}

static struct io_uring_sqe *next_sqe(struct kbatch *b, unsigned *tail)
{
    const unsigned i = *tail & *b->sq_mask;
    struct io_uring_sqe *s = &b->sqes[i];
    memset(s, 0, sizeof *s);
    b->sq_array[i] = i;
    ++*tail;
    return s;
}

int k_batch_read(struct kbatch *b, struct kread *r, uint32_t n, int noatime)
{
    if (n > KBATCH_MAX)
        return -1;
    unsigned tail = *b->sq_tail;
    for (uint32_t k = 0; k < n; ++k) {
        struct io_uring_sqe *s = next_sqe(b, &tail);
        s->opcode = IORING_OP_OPENAT;
        s->fd = r[k].dir;
        s->addr = (uint64_t)(uintptr_t)r[k].path;
        s->open_flags = O_RDONLY | (noatime ? O_NOATIME : 0);
        s->file_index = k + 1;
        s->flags = IOSQE_IO_LINK; /* a failed open cancels its read and close */
        s->user_data = (uint64_t)k << 2 | OP_OPEN;
        s = next_sqe(b, &tail);
        s->opcode = IORING_OP_READ;
        s->fd = (int)k;
        s->addr = (uint64_t)(uintptr_t)r[k].buf;
        s->len = (uint32_t)r[k].size;
        s->flags = IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK; /* the close follows a failed read too */
        s->user_data = (uint64_t)k << 2 | OP_READ;
        s = next_sqe(b, &tail);
        s->opcode = IORING_OP_CLOSE;
        s->file_index = k + 1;
        s->user_data = (uint64_t)k << 2 | OP_CLOSE;
    }
    atomic_store_explicit((_Atomic unsigned *)b->sq_tail, tail, memory_order_release);

    /* The kernel writes into the buffers until the last completion: once
     * any request is taken, this waits for all of them. */
    const unsigned total = 3 * n;
    unsigned to_submit = total, pending = total;
    while (pending > 0) {
        const int rc = ring_enter(b->fd, to_submit, to_submit ? 0 : 1);
        if (rc >= 0) {
            to_submit -= (unsigned)rc < to_submit ? (unsigned)rc : to_submit;
        } else if (errno != EINTR && errno != EAGAIN && errno != EBUSY) {
            if (to_submit == total)
                return -1;
            nanosleep(&(struct timespec){0, 1000000}, NULL);
        }
        unsigned head = *b->cq_head;
        const unsigned end = atomic_load_explicit((_Atomic unsigned *)b->cq_tail, memory_order_acquire);
        for (; head != end; ++head) {
            const struct io_uring_cqe *c = &b->cqes[head & *b->cq_mask];
            b->res[c->user_data >> 2][c->user_data & 3] = c->res;
            --pending;
        }
        atomic_store_explicit((_Atomic unsigned *)b->cq_head, head, memory_order_release);
    }
    for (uint32_t k = 0; k < n; ++k) {
        const int *res = b->res[k];
        r[k].open_error = res[OP_OPEN] < 0 ? -res[OP_OPEN] : 0;
        r[k].whole = res[OP_OPEN] >= 0 && res[OP_READ] >= 0 && (uint64_t)res[OP_READ] == r[k].size;
    }
    return 0;
}
