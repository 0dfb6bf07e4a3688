/* Read-ahead of a merged stream.  A single reader spends most of its time
 * opening and closing small member files; here workers on the handle's pool
 * open and read the members ahead of the caller, each whole into memory,
 * while the caller copies out the ones it reached.  The window is bounded
 * in members and in bytes, members too large for it are left to the caller,
 * and any member a worker could not read fully is read again by the caller
 * itself, so the stream keeps its bytes, order and errors.  Where the
 * kernel takes batches (batch_read.c) a worker claims several members at a
 * time and reads them with one system call.
 *
 * Workers claim members from one atomic word (next claim, window end), so
 * neither side takes a lock per member: on a busy machine a lock holder
 * that loses its processor would stall the other side for a whole time
 * slice.  The mutex serves only to sleep when one side has nothing to do. */
#define _GNU_SOURCE
#include "mfile_impl.h"

#include "batch_read.h"

#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Eight rather than four: on a machine busy with other work each thread
 * gets its share of the processors, and opening members is most of it. */
#ifndef KARST_AHEAD_THREADS
#define KARST_AHEAD_THREADS 8
#endif
#define AHEAD_WINDOW 1024              /* members planned ahead at most */
#define AHEAD_BYTES (4u << 20)         /* the window's buffer */
#define AHEAD_MEMBER_MAX (256u << 10)  /* larger members are read by the caller */
#define AHEAD_STEP 32                  /* the window grows by this many at least */
#define AHEAD_MIN_MEMBERS 16           /* fewer: not worth the threads */
/* Waiting for a member spins briefly before sleeping: workers finish one
 * every few microseconds, and a sleeping reader waits longer to run again. */
#define AHEAD_SPINS 1024

enum slot_state { SLOT_FREE, SLOT_QUEUED, SLOT_READY, SLOT_FAILED, SLOT_DIRECT };

/* The caller gives a slot its place in the buffer and marks it queued (or
 * direct) before the window end passes it; the worker that claims it reads
 * the member there and then sets the state; the caller frees the place
 * once it is past it.  Places are handed out and freed in stream order, so
 * the buffer is a ring and needs no allocation per member. */
struct slot {
    uint32_t off;   /* place in buf */
    uint32_t waste; /* bytes skipped at the buffer's end before it */
    atomic_int state;
};

struct ahead {
    pthread_mutex_t mu;
    pthread_cond_t cv;
    const mfile *f;
    struct slot ring[AHEAD_WINDOW]; /* member i at ring[i % AHEAD_WINDOW] */
    _Atomic uint64_t word;          /* next member to claim << 32 | window end */
    atomic_int stop;
    atomic_int idle;                /* workers sleeping on cv */
    atomic_int sleepers;            /* the caller sleeping on cv */
    /* The caller's alone (it holds the handle's io_lock). */
    uint32_t base;                  /* first member of the window */
    uint32_t end;                   /* window end, as in word */
    uint32_t head;                  /* next free place in buf */
    uint32_t used;                  /* bytes of buf in use, skipped ones too */
    unsigned char *buf;             /* AHEAD_BYTES */
};

static uint64_t pack(uint32_t claim, uint32_t end) { return (uint64_t)claim << 32 | end; }

static void wake(struct ahead *a, atomic_int *waiting)
{
    if (atomic_load(waiting) > 0) {
        pthread_mutex_lock(&a->mu);
        pthread_cond_broadcast(&a->cv);
        pthread_mutex_unlock(&a->mu);
    }
}

/* Reads member m whole into buf; 0, or -1 when it cannot be read fully. */
static int read_whole(const mfile *f, const struct member *m, unsigned char *buf, int *dir_fd, uint32_t *dir_run,
                      int *no_noatime)
{
    if (m->shared && *dir_run != m->folder) {
        if (*dir_fd >= 0)
            close(*dir_fd);
        *dir_fd = k_member_folder(f, m);
        *dir_run = m->folder;
    }
    int fd = k_member_open(f, m, m->shared ? *dir_fd : -1, no_noatime);
    if (fd < 0)
        return -1;
    uint64_t got = 0;
    while (got < m->size) {
        ssize_t r = pread(fd, buf + got, (size_t)(m->size - got), (off_t)got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += (uint64_t)r;
    }
    close(fd);
    return got == m->size ? 0 : -1;
}

/* Folder descriptors of one worker: the current run's, and those of runs
 * that a batch still reads from. */
struct folders {
    int fd;
    uint32_t run;
    int old[KBATCH_MAX];
    int nold;
};

static void close_old(struct folders *d)
{
    while (d->nold > 0)
        close(d->old[--d->nold]);
}

/* Members [i, i + n) of the window, read in one batch; each slot is then
 * ready, or failed and left to the caller. */
static void read_batch(struct ahead *a, struct kbatch **ring, uint32_t i, uint32_t n, struct folders *d,
                       int *no_noatime)
{
    const mfile *f = a->f;
    struct kread r[KBATCH_MAX];
    uint32_t index[KBATCH_MAX], k = 0;
    for (uint32_t j = i; j < i + n; ++j) {
        const struct member *m = &f->members[j];
        if (atomic_load(&a->ring[j % AHEAD_WINDOW].state) == SLOT_DIRECT)
            continue;
        if (m->shared && d->run != m->folder) {
            if (d->fd >= 0)
                d->old[d->nold++] = d->fd;
            d->fd = k_member_folder(f, m);
            d->run = m->folder;
        }
        const int rel = m->shared && d->fd >= 0;
        r[k] = (struct kread){rel ? d->fd : AT_FDCWD, f->paths + (rel ? m->base_off : m->path_off),
                              a->buf + a->ring[j % AHEAD_WINDOW].off, m->size, 0, 0};
        index[k++] = j;
    }
    if (k > 0 && k_batch_read(*ring, r, k, !*no_noatime) != 0) {
        k_batch_close(*ring);
        *ring = NULL; /* unusable: this worker reads member by member from now on */
        for (uint32_t x = 0; x < k; ++x)
            r[x] = (struct kread){0, NULL, NULL, 0, EAGAIN, 0};
    }
    close_old(d);
    for (uint32_t x = 0; x < k; ++x) {
        const uint32_t j = index[x];
        struct slot *s = &a->ring[j % AHEAD_WINDOW];
        int ok = r[x].whole;
        if (!ok && (r[x].open_error == EPERM || r[x].open_error == EAGAIN)) {
            /* O_NOATIME refused (files of another user) or no ring: once more
             * the plain way, which remembers the refusal. */
            if (r[x].open_error == EPERM)
                *no_noatime = 1;
            ok = read_whole(f, &f->members[j], a->buf + s->off, &d->fd, &d->run, no_noatime) == 0;
        }
        atomic_store(&s->state, ok ? SLOT_READY : SLOT_FAILED);
    }
}

/* A worker: claims members until the stream stops, a batch at a time when
 * the kernel takes batches, else one at a time. */
static void work(void *arg)
{
    struct ahead *a = arg;
    struct folders d = {-1, 0, {0}, 0};
    int no_noatime = 0;
    struct kbatch *ring = k_batch_open();
    while (!atomic_load(&a->stop)) {
        uint64_t w = atomic_load(&a->word);
        uint32_t i = (uint32_t)(w >> 32);
        if (i < (uint32_t)w) {
            /* A share of what is planned, so that every worker has some. */
            uint32_t n = ring ? ((uint32_t)w - i) / KARST_AHEAD_THREADS : 1;
            n = n < 1 ? 1 : n > KBATCH_MAX ? KBATCH_MAX : n;
            if (!atomic_compare_exchange_weak(&a->word, &w, w + ((uint64_t)n << 32)))
                continue;
            if (ring) {
                read_batch(a, &ring, i, n, &d, &no_noatime);
            } else {
                struct slot *s = &a->ring[i % AHEAD_WINDOW];
                if (atomic_load(&s->state) == SLOT_DIRECT)
                    continue;
                int rc = read_whole(a->f, &a->f->members[i], a->buf + s->off, &d.fd, &d.run, &no_noatime);
                atomic_store(&s->state, rc == 0 ? SLOT_READY : SLOT_FAILED);
            }
            wake(a, &a->sleepers);
            continue;
        }
        pthread_mutex_lock(&a->mu);
        atomic_fetch_add(&a->idle, 1);
        for (;;) {
            w = atomic_load(&a->word);
            if (atomic_load(&a->stop) || (uint32_t)(w >> 32) < (uint32_t)w)
                break;
            pthread_cond_wait(&a->cv, &a->mu);
        }
        atomic_fetch_sub(&a->idle, 1);
        pthread_mutex_unlock(&a->mu);
    }
    k_batch_close(ring);
    if (d.fd >= 0)
        close(d.fd);
}

/* Moves the window end in word to a->end. */
static void publish_end(struct ahead *a)
{
    uint64_t w = atomic_load(&a->word);
    while (!atomic_compare_exchange_weak(&a->word, &w, pack((uint32_t)(w >> 32), a->end))) {
    }
    wake(a, &a->idle);
}

/* Extends the window as far as its bounds allow. */
static void plan(const mfile *f, struct ahead *a)
{
    /* In steps of AHEAD_STEP members: waking a sleeping worker costs more
     * than the read of a small member. */
    if (a->end > a->base && a->end - a->base > AHEAD_WINDOW - AHEAD_STEP)
        return;
    uint32_t end = a->end;
    while (a->end < f->count && a->end - a->base < AHEAD_WINDOW) {
        const struct member *m = &f->members[a->end];
        struct slot *s = &a->ring[a->end % AHEAD_WINDOW];
        if (m->size > AHEAD_MEMBER_MAX) {
            atomic_store(&s->state, SLOT_DIRECT);
        } else {
            const uint32_t n = (uint32_t)m->size;
            const int wrap = a->head + n > AHEAD_BYTES;
            const uint32_t waste = wrap ? AHEAD_BYTES - a->head : 0;
            if (a->used + waste + n > AHEAD_BYTES)
                break;
            s->waste = waste;
            s->off = wrap ? 0 : a->head;
            a->head = s->off + n;
            a->used += waste + n;
            atomic_store(&s->state, SLOT_QUEUED);
        }
        ++a->end;
    }
    if (a->end != end)
        publish_end(a);
}

/* The state of slot s once no worker holds it. */
static int settled(struct ahead *a, struct slot *s)
{
    for (int n = 0; n < AHEAD_SPINS && atomic_load(&s->state) == SLOT_QUEUED; ++n) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    if (atomic_load(&s->state) == SLOT_QUEUED) {
        pthread_mutex_lock(&a->mu);
        atomic_fetch_add(&a->sleepers, 1);
        while (atomic_load(&s->state) == SLOT_QUEUED)
            pthread_cond_wait(&a->cv, &a->mu);
        atomic_fetch_sub(&a->sleepers, 1);
        pthread_mutex_unlock(&a->mu);
    }
    return atomic_load(&s->state);
}

/* Stops further claims, waits for the claimed members and empties the
 * window, which then starts at member `at`. */
static void empty_window(struct ahead *a, uint32_t at)
{
    uint64_t w = atomic_load(&a->word);
    while (!atomic_compare_exchange_weak(&a->word, &w, pack((uint32_t)(w >> 32), (uint32_t)(w >> 32)))) {
    }
    const uint32_t claimed = (uint32_t)(w >> 32);
    for (uint32_t i = a->base; i < a->end; ++i) {
        struct slot *s = &a->ring[i % AHEAD_WINDOW];
        if (i < claimed)
            settled(a, s);
        atomic_store(&s->state, SLOT_FREE);
    }
    a->base = a->end = at;
    a->head = a->used = 0;
    atomic_store(&a->word, pack(at, at));
}

void k_ahead_start(mfile *f)
{
    f->ahead_tried = 1;
    if (f->count < AHEAD_MIN_MEMBERS || f->pool)
        return;
    struct ahead *a = calloc(1, sizeof *a);
    if (!a)
        return;
    if (!(a->buf = malloc(AHEAD_BYTES))) {
        free(a);
        return;
    }
    if (pthread_mutex_init(&a->mu, NULL) != 0) {
        free(a->buf);
        free(a);
        return;
    }
    if (pthread_cond_init(&a->cv, NULL) != 0) {
        pthread_mutex_destroy(&a->mu);
        free(a->buf);
        free(a);
        return;
    }
    a->f = f;
    a->base = a->end = f->cur;
    atomic_store(&a->word, pack(f->cur, f->cur));
    f->ahead = a;
    f->pool = k_threadpoll_create(KARST_AHEAD_THREADS, KARST_AHEAD_THREADS, KARST_AHEAD_THREADS);
    int workers = 0;
    for (int i = 0; f->pool && i < KARST_AHEAD_THREADS; ++i)
        workers += k_threadpoll_add_task(f->pool, work, a) == 0;
    if (workers == 0)
        k_ahead_stop(f); /* nobody would ever read a queued member */
}

int k_ahead_take(mfile *f, uint32_t i, const unsigned char **data)
{
    struct ahead *a = f->ahead;
    if (i != a->base)
        empty_window(a, i); /* a seek: the window starts again at the caller */
    plan(f, a);
    if (i >= a->end)
        return 0;
    struct slot *s = &a->ring[i % AHEAD_WINDOW];
    /* No worker has reached it yet: rather than wait, read it here. */
    uint64_t w = atomic_load(&a->word);
    if ((uint32_t)(w >> 32) == i && atomic_compare_exchange_strong(&a->word, &w, w + ((uint64_t)1 << 32))) {
        if (atomic_load(&s->state) == SLOT_QUEUED)
            atomic_store(&s->state, SLOT_FAILED);
        return 0;
    }
    int state = settled(a, s);
    *data = a->buf + s->off;
    return state == SLOT_READY;
}

void k_ahead_done(mfile *f, uint32_t i)
{
    struct ahead *a = f->ahead;
    if (!a || i != a->base || a->base >= a->end)
        return;
    struct slot *s = &a->ring[i % AHEAD_WINDOW];
    if (settled(a, s) != SLOT_DIRECT)
        a->used -= s->waste + (uint32_t)f->members[i].size;
    atomic_store(&s->state, SLOT_FREE);
    ++a->base;
}

void k_ahead_stop(mfile *f)
{
    struct ahead *a = f->ahead;
    if (a) {
        empty_window(a, a->base);
        atomic_store(&a->stop, 1);
        pthread_mutex_lock(&a->mu);
        pthread_cond_broadcast(&a->cv);
        pthread_mutex_unlock(&a->mu);
    }
    /* Returns once every worker has left its loop. */
    if (f->pool) {
        k_threadpoll_destroy(f->pool);
        f->pool = NULL;
    }
    if (a) {
        pthread_cond_destroy(&a->cv);
        pthread_mutex_destroy(&a->mu);
        free(a->buf);
        free(a);
        f->ahead = NULL;
    }
}
