/* Dynamic thread pool: a bounded FIFO of tasks served by detached workers
 * whose number a manager thread adjusts between a minimum and a maximum. */
#define _GNU_SOURCE
#include "karst_internal.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Time between two passes of the manager. */
#ifndef KARST_POOL_PERIOD_MS
#define KARST_POOL_PERIOD_MS 10000
#endif

struct pool_task {
    threadpoll_task fn;
    void *arg;
};

/* used tells whether tid belongs to a live worker; a slot is free again once its worker has left. */
struct pool_slot {
    pthread_t tid;
    int used;
};

/* The counters, the queue and the slots change only under lock once threads exist. At any time
   live - busy workers are idle, and queued never exceeds capacity. */
struct threadpoll {
    int running;
    int min_threads;
    int max_threads;
    int live;
    int busy;
    /* Idle workers asked to leave; each one that wakes takes one request off, whether it then
       leaves or not. */
    int exit_requests;
    int capacity;
    int queued;
    /* head is the place last taken from and tail the place last filled; both step forward before
       use. They are equal when the queue is empty and when it is full, so queued tells the two
       apart. */
    int head;
    int tail;
    struct pool_task *queue;
    pthread_cond_t not_full;
    pthread_cond_t not_empty;
    struct pool_slot *slots;
    pthread_attr_t worker_attr;
    pthread_t manager;
    pthread_mutex_t lock;
    pthread_cond_t manager_wake;
    pthread_cond_t all_exited;
    /* which synchronisation objects exist, for a partial release */
    unsigned made;
};

/* One bit for each object initialised, because destroying one that was never initialised is
   undefined. */
enum { MADE_NOT_FULL = 1, MADE_NOT_EMPTY = 2, MADE_ATTR = 4, MADE_LOCK = 8, MADE_WAKE = 16, MADE_EXITED = 32 };

/* Releases memory and synchronisation objects only and stops no thread. It is for a pool whose
   threads have all left, as k_threadpoll_destroy and the failure path of k_threadpoll_create
   arrange. */
int k_threadpoll_free(threadpoll *p)
{
    if (!p)
        return -1;
    if (p->made & MADE_NOT_FULL)
        pthread_cond_destroy(&p->not_full);
    if (p->made & MADE_NOT_EMPTY)
        pthread_cond_destroy(&p->not_empty);
    if (p->made & MADE_ATTR)
        pthread_attr_destroy(&p->worker_attr);
    if (p->made & MADE_LOCK)
        pthread_mutex_destroy(&p->lock);
    if (p->made & MADE_WAKE)
        pthread_cond_destroy(&p->manager_wake);
    if (p->made & MADE_EXITED)
        pthread_cond_destroy(&p->all_exited);
    free(p->queue);
    free(p->slots);
    free(p);
    return 0;
}

/* Start a worker in slot i; the caller holds the lock. */
static int start_worker(threadpoll *p, int i)
{
    pthread_t tid;
    /* The new thread blocks on the lock at its start, so its slot and live are filled in before it
       can look at them. */
    if (pthread_create(&tid, &p->worker_attr, k_worker_thread, p) != 0)
        return -1;
    p->slots[i].tid = tid;
    p->slots[i].used = 1;
    ++p->live;
    return 0;
}

/* Stop and wait for the workers; the caller holds the lock. */
static void stop_workers(threadpoll *p)
{
    /* Serves a creation that failed halfway, when there is no manager to do the waiting. The wait
       gives up the lock, which the workers need in order to leave. */
    p->running = 0;
    pthread_cond_broadcast(&p->not_empty);
    pthread_cond_broadcast(&p->not_full);
    while (p->live > 0)
        pthread_cond_wait(&p->all_exited, &p->lock);
}

threadpoll *k_threadpoll_create(int min_threads, int max_threads, int queue_capacity)
{
    /* min_threads may be 0; the manager then starts the first worker on a pass that finds a task
       queued. */
    if (queue_capacity < 1 || max_threads < 1 || min_threads < 0 || min_threads > max_threads)
        return NULL;
    threadpoll *p = calloc(1, sizeof *p);
    if (!p)
        return NULL;
    p->running = 1;
    p->min_threads = min_threads;
    p->max_threads = max_threads;
    p->capacity = queue_capacity;
    p->queue = calloc((size_t)queue_capacity, sizeof *p->queue);
    p->slots = calloc((size_t)max_threads, sizeof *p->slots);
    if (!p->queue || !p->slots)
        goto fail;
    if (pthread_cond_init(&p->not_full, NULL) != 0)
        goto fail;
    p->made |= MADE_NOT_FULL;
    if (pthread_cond_init(&p->not_empty, NULL) != 0)
        goto fail;
    p->made |= MADE_NOT_EMPTY;
    if (pthread_attr_init(&p->worker_attr) != 0)
        goto fail;
    p->made |= MADE_ATTR;
    if (pthread_attr_setdetachstate(&p->worker_attr, PTHREAD_CREATE_DETACHED) != 0)
        goto fail;
    if (pthread_mutex_init(&p->lock, NULL) != 0)
        goto fail;
    p->made |= MADE_LOCK;
    if (pthread_cond_init(&p->manager_wake, NULL) != 0)
        goto fail;
    p->made |= MADE_WAKE;
    if (pthread_cond_init(&p->all_exited, NULL) != 0)
        goto fail;
    p->made |= MADE_EXITED;

    pthread_mutex_lock(&p->lock);
    int ok = 1;
    for (int i = 0; ok && i < min_threads; ++i)
        ok = start_worker(p, i) == 0;
    /* The manager is joinable, unlike the detached workers, whose end is known only through live. */
    if (ok)
        ok = pthread_create(&p->manager, NULL, k_manager_thread, p) == 0;
    if (!ok) {
        stop_workers(p);
        /* The lock has to be released before k_threadpoll_free destroys it. */
        pthread_mutex_unlock(&p->lock);
        goto fail;
    }
    pthread_mutex_unlock(&p->lock);
    return p;

fail:
    k_threadpoll_free(p);
    return NULL;
}

/* Blocks while the queue is full and returns -1 if the pool stops meanwhile. Only the pointer arg
   is stored, so what it points to must last until the task has run. */
int k_threadpoll_add_task(threadpoll *p, threadpoll_task fn, void *arg)
{
    if (!p || !fn)
        return -1;
    pthread_mutex_lock(&p->lock);
    while (p->running && p->queued == p->capacity)
        pthread_cond_wait(&p->not_full, &p->lock);
    if (!p->running) {
        pthread_mutex_unlock(&p->lock);
        return -1;
    }
    /* With capacity 3 the places used are 1, 2, 0, 1 and so on. */
    p->tail = (p->tail + 1) % p->capacity;
    p->queue[p->tail].fn = fn;
    p->queue[p->tail].arg = arg;
    ++p->queued;
    pthread_cond_signal(&p->not_empty);
    pthread_mutex_unlock(&p->lock);
    return 0;
}

void *k_worker_thread(void *arg)
{
    threadpoll *p = arg;
    pthread_mutex_lock(&p->lock);
    for (;;) {
        int leave = 0;
        while (p->running && p->queued == 0) {
            pthread_cond_wait(&p->not_empty, &p->lock);
            /* Requests are looked at only after a wake-up. Testing live against the minimum under
               the lock keeps several leaving workers from taking the pool below it. */
            if (p->exit_requests > 0) {
                --p->exit_requests;
                if (p->live > p->min_threads) {
                    leave = 1;
                    break;
                }
            }
        }
        /* Stopping comes before the queue: tasks still waiting when running turns 0 are not run. */
        if (leave || !p->running)
            break;
        p->head = (p->head + 1) % p->capacity;
        /* Copied under the lock, since an adder may refill this place as soon as the lock is free. */
        struct pool_task t = p->queue[p->head];
        --p->queued;
        ++p->busy;
        pthread_cond_signal(&p->not_full);
        pthread_mutex_unlock(&p->lock);
        /* Runs without the lock, so other workers carry on and the task itself may add tasks. */
        t.fn(t.arg);
        pthread_mutex_lock(&p->lock);
        --p->busy;
    }
    --p->live;
    pthread_t self = pthread_self();
    for (int i = 0; i < p->max_threads; ++i)
        if (p->slots[i].used && pthread_equal(p->slots[i].tid, self)) {
            p->slots[i].used = 0;
            break;
        }
    /* One signal is enough: the waiter is either the manager or stop_workers, which runs only when
       no manager was started. */
    if (p->live == 0)
        pthread_cond_signal(&p->all_exited);
    pthread_mutex_unlock(&p->lock);
    return NULL;
}

/* pthread_cond_timedwait takes an absolute time, by default on the real-time clock. Starting at
   700000000 ns, 1500 ms gives 1 s and 1200000000 ns, carried to 2 s and 200000000 ns. */
static void deadline_after(struct timespec *ts, long ms)
{
    clock_gettime(CLOCK_REALTIME, ts);
    ts->tv_sec += ms / 1000;
    ts->tv_nsec += (ms % 1000) * 1000000L;
    if (ts->tv_nsec >= 1000000000L) {
        ts->tv_sec += 1;
        ts->tv_nsec -= 1000000000L;
    }
}

void *k_manager_thread(void *arg)
{
    threadpoll *p = arg;
    pthread_mutex_lock(&p->lock);
    while (p->running) {
        /* Grows only when every worker is busy and tasks wait, by one worker per waiting task up
           to the maximum: 2 busy of 8 with 3 queued starts 3. */
        if (p->busy == p->live && p->queued > 0 && p->busy < p->max_threads) {
            int started = 0;
            for (int i = 0; i < p->max_threads && p->live < p->max_threads && started < p->queued; ++i)
                if (!p->slots[i].used && start_worker(p, i) == 0)
                    ++started;
        }
        int idle = p->live - p->busy;
        /* Workers just started count as idle, but no more of them than queued tasks, so they are
           not dismissed in the same pass. */
        if (idle > p->queued && p->live > p->min_threads) {
            /* May ask more workers than can go: with 6 live, 1 busy, none queued and a minimum of
               4, five are asked, two leave and three drop their request. Assigning rather than
               adding keeps old requests from piling up. */
            p->exit_requests = idle - p->queued;
            for (int i = 0; i < p->exit_requests; ++i)
                pthread_cond_signal(&p->not_empty);
        }
        struct timespec until;
        deadline_after(&until, KARST_POOL_PERIOD_MS);
        /* A wake-up before the deadline resumes the wait for the same deadline, unless the pool
           has stopped. */
        while (p->running && pthread_cond_timedwait(&p->manager_wake, &p->lock, &until) != ETIMEDOUT) {
        }
    }
    while (p->live > 0)
        pthread_cond_wait(&p->all_exited, &p->lock);
    pthread_mutex_unlock(&p->lock);
    return NULL;
}

/* Running tasks are finished first: the manager ends once live is 0, and joining it waits for
   that. A task must therefore not destroy its own pool, as it would wait for itself. p is freed
   here, so no other thread may still be using it. */
int k_threadpoll_destroy(threadpoll *p)
{
    if (!p)
        return -1;
    pthread_mutex_lock(&p->lock);
    p->running = 0;
    pthread_cond_broadcast(&p->not_empty);
    pthread_cond_broadcast(&p->not_full);
    pthread_cond_signal(&p->manager_wake);
    pthread_mutex_unlock(&p->lock);
    pthread_join(p->manager, NULL);
    return k_threadpoll_free(p);
}

KARST_ALIAS(threadpoll_create);
KARST_ALIAS(threadpoll_add_task);
KARST_ALIAS(threadpoll_destroy);
KARST_ALIAS(threadpoll_free);
KARST_ALIAS(worker_thread);
KARST_ALIAS(manager_thread);
