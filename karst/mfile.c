/* Merged-file stream: many member files read as one byte stream (a header
 * describing the members, then their bytes back to back), and the same
 * handle type over a plain file. */
#define _GNU_SOURCE
#include "karst_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "mfile_impl.h"

uint64_t k_mfile_get_size(const mfile_item *items, uint32_t count)
{
    if (!items)
        return 0;
    uint64_t total = HEADER_FIXED;
    for (uint32_t i = 0; i < count; ++i)
        total += padded_len(strnlen(items[i].name, KARST_PATH_MAX)) + RECORD_FIXED + items[i].size;
    return total;
}

static void close_member(mfile *f)
{
    if (f->fd >= 0) {
        close(f->fd);
        f->fd = -1;
    }
}

static void close_folder(mfile *f)
{
    if (f->dir_fd >= 0) {
        close(f->dir_fd);
        f->dir_fd = -1;
    }
}

static void release(mfile *f)
{
    close_member(f);
    close_folder(f);
    if (f->fp)
        fclose(f->fp);
    pthread_mutex_destroy(&f->lock);
    pthread_mutex_destroy(&f->io_lock);
    free(f->header);
    free(f->members);
    free(f->paths);
    free(f);
}

/* Takes the list's members, paths and header over and frees the list's own
 * record: 0.  -1 (no memory) leaves the list as it was. */
static int adopt(mfile *f, mfile_list *l)
{
    if (!l->header && k_list_reserve(l, 0, 0, 0) != 0) /* no member: the fixed 8 bytes alone */
        return -1;
    unsigned char *h = l->header;
    memset(h, 0, HEADER_FIXED);
    put16be(h, MFILE_FORMAT);
    put16be(h + 4, l->count);
    for (uint32_t i = 0; i < l->count; ++i)
        l->members[i].start += l->header_len;
    f->count = l->count;
    f->members = l->members;
    f->paths = l->paths;
    f->header = l->header;
    f->header_len = l->header_len;
    f->total = l->header_len + l->body;
    free(l);
    return 0;
}

/* The members of a descriptor as a list, sized in one pass first. */
static mfile_list *list_of(const mfile_item *items, uint32_t count)
{
    if (count > MFILE_MAX_MEMBERS || (count > 0 && !items))
        return NULL;
    size_t paths = 0, header = 0;
    for (uint32_t i = 0; i < count; ++i) {
        paths += strnlen(items[i].local_path, KARST_PATH_MAX) + 1;
        header += RECORD_FIXED + padded_len(strnlen(items[i].name, KARST_PATH_MAX));
    }
    mfile_list *l = k_mfile_list_create();
    if (!l || k_list_reserve(l, count, paths, header) != 0) {
        k_mfile_list_free(l);
        return NULL;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (k_mfile_list_add(l, items[i].local_path, items[i].name, items[i].size, items[i].attr) != 0) {
            k_mfile_list_free(l);
            return NULL;
        }
    }
    return l;
}

static mfile *new_handle(int32_t type)
{
    mfile *f = calloc(1, sizeof *f);
    if (!f)
        return NULL;
    f->format = MFILE_FORMAT;
    f->type = type;
    f->fd = -1;
    f->dir_fd = -1;
    f->running = 1;
    pthread_mutex_init(&f->lock, NULL);
    pthread_mutex_init(&f->io_lock, NULL);
    return f;
}

mfile *k_mfopen_list(mfile_list *l)
{
    if (!l)
        return NULL;
    mfile *f = new_handle(MFILE_TYPE_MERGED);
    if (!f || adopt(f, l) != 0) {
        k_mfile_list_free(l);
        if (f)
            release(f);
        return NULL;
    }
    return f;
}

mfile *k_mfopen(const mfile_info *info, const char *mode)
{
    if (!info || !mode)
        return NULL;
    mfile *f = new_handle(info->type);
    if (!f)
        return NULL;
    f->count = info->count;
    memcpy(f->path, info->path, strnlen(info->path, KARST_PATH_MAX - 1));
    memcpy(f->path2, info->path2, strnlen(info->path2, KARST_PATH_MAX - 1));

    if (info->type == MFILE_TYPE_PLAIN) {
        if (strnlen(info->path, KARST_PATH_MAX) == KARST_PATH_MAX ||
            !(f->fp = fopen(f->path, mode))) {
            release(f);
            return NULL;
        }
    } else if (info->type == MFILE_TYPE_MERGED) {
        mfile_list *l = list_of(info->items, info->count);
        if (!l || adopt(f, l) != 0) {
            k_mfile_list_free(l);
            release(f);
            return NULL;
        }
    }
    return f;
}

int k_member_folder(const mfile *f, const struct member *m)
{
    char dir[KARST_PATH_MAX];
    size_t n = m->base_off - m->path_off;
    memcpy(dir, f->paths + m->path_off, n);
    dir[n] = '\0';
    return open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int k_member_open(const mfile *f, const struct member *m, int dir_fd, int *no_noatime)
{
    /* Reading for a transfer is no access worth recording: without the
     * access-time update an open costs less.  Only the owner may ask. */
    int dir = dir_fd >= 0 ? dir_fd : AT_FDCWD;
    const char *rel = dir == AT_FDCWD ? f->paths + m->path_off : f->paths + m->base_off;
    int fd = -1;
    if (!*no_noatime) {
        fd = openat(dir, rel, O_RDONLY | O_CLOEXEC | O_NOATIME);
        if (fd < 0 && errno == EPERM)
            *no_noatime = 1;
    }
    if (*no_noatime)
        fd = openat(dir, rel, O_RDONLY | O_CLOEXEC);
    return fd;
}

static int open_member(mfile *f, uint32_t i)
{
    if (f->fd >= 0 && f->fd_index == i)
        return 0;
    close_member(f);
    const struct member *m = &f->members[i];
    if (m->shared && f->dir_run != m->folder) {
        close_folder(f);
        f->dir_fd = k_member_folder(f, m);
        f->dir_run = m->folder; /* also after a failure: no retry per member */
    }
    int dir = m->shared && f->dir_fd >= 0 && f->dir_run == m->folder ? f->dir_fd : -1;
    int fd = k_member_open(f, m, dir, &f->no_noatime);
    if (fd < 0)
        return -1;
    f->fd = fd;
    f->fd_index = i;
    return 0;
}

/* Index of the last member starting at or before off (the stream is past
 * the header there, so one exists). */
static uint32_t member_at(const mfile *f, uint64_t off)
{
    uint32_t lo = 0, hi = f->count; /* members[lo].start <= off < members[hi].start */
    while (hi - lo > 1) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (f->members[mid].start <= off)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

static int seek_merged(mfile *f, uint64_t off)
{
    if (off < f->header_len) {
        close_member(f);
        f->pos = off;
        f->cur = 0;
        return 0;
    }
    if (off >= f->total) {
        f->pos = f->total;
        f->cur = f->count;
        return 0;
    }
    /* The last member starting at or before off is never empty: an empty
     * one would share its start with the next. */
    uint32_t i = member_at(f, off);
    if (open_member(f, i) != 0)
        return -1;
    f->pos = off;
    f->cur = i;
    /* Empty members at this very offset come first in stream order. */
    while (f->cur > 0 && f->members[f->cur - 1].size == 0 && f->members[f->cur - 1].start == off)
        --f->cur;
    return 0;
}

int k_mfseek(mfile *f, uint64_t offset)
{
    if (!f)
        return -1;
    int rc = -1;
    pthread_mutex_lock(&f->io_lock);
    if (f->type == MFILE_TYPE_PLAIN) {
        if (offset <= INT64_MAX && fseeko(f->fp, (off_t)offset, SEEK_SET) == 0) {
            off_t at = ftello(f->fp);
            if (at >= 0) {
                f->pos = (uint64_t)at;
                rc = 0;
            }
        }
    } else if (f->type == MFILE_TYPE_MERGED) {
        rc = seek_merged(f, offset);
    }
    pthread_mutex_unlock(&f->io_lock);
    return rc;
}

/* Bytes wanted by a read or write, or -1 when size * count is not below 2^31. */
static int64_t request_len(size_t size, size_t count)
{
    if (size != 0 && count > (size_t)INT32_MAX / size)
        return -1;
    uint64_t n = (uint64_t)size * count;
    return n >= (uint64_t)INT32_MAX + 1 ? -1 : (int64_t)n;
}

static int read_merged(mfile *f, unsigned char *out, int64_t want)
{
    int64_t got = 0;
    if (f->pos < f->header_len) {
        uint64_t n = f->header_len - f->pos;
        if (n > (uint64_t)want)
            n = (uint64_t)want;
        memcpy(out, f->header + f->pos, (size_t)n);
        f->pos += n;
        got = (int64_t)n;
    }
    if (got < want && f->cur < f->count && !f->ahead_tried)
        k_ahead_start(f);
    while (got < want && f->cur < f->count) {
        const struct member *m = &f->members[f->cur];
        const unsigned char *data;
        if (f->ahead && k_ahead_take(f, f->cur, &data)) {
            /* Read whole on a worker, so it was opened as well. */
            uint64_t end = m->start + m->size;
            uint64_t n = end - f->pos;
            if (n > (uint64_t)(want - got))
                n = (uint64_t)(want - got);
            memcpy(out + got, data + (f->pos - m->start), (size_t)n);
            f->pos += n;
            got += (int64_t)n;
            if (f->pos == end)
                k_ahead_done(f, f->cur++);
            continue;
        }
        /* Every member is opened when the stream reaches it, an empty one
         * too, so a missing member file is always noticed. */
        if (open_member(f, f->cur) != 0)
            return got > 0 ? (int)got : -1;
        uint64_t end = m->start + m->size;
        if (f->pos >= end) {
            k_ahead_done(f, f->cur++);
            continue;
        }
        uint64_t n = end - f->pos;
        if (n > (uint64_t)(want - got))
            n = (uint64_t)(want - got);
        ssize_t r = pread(f->fd, out + got, (size_t)n, (off_t)(f->pos - m->start));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) /* unreadable, or shorter than planned: not the end of the stream */
            return got > 0 ? (int)got : -1;
        f->pos += (uint64_t)r;
        got += r;
        if (f->pos == end)
            k_ahead_done(f, f->cur++);
    }
    return (int)got;
}

int k_mfread(void *buf, size_t size, size_t count, mfile *f)
{
    if (!f)
        return -1;
    if (f->type != MFILE_TYPE_MERGED)
        return 0;
    int64_t want = request_len(size, count);
    if (want < 0 || (want > 0 && !buf))
        return -1;
    if (want == 0)
        return 0;
    pthread_mutex_lock(&f->io_lock);
    int rc = read_merged(f, buf, want);
    pthread_mutex_unlock(&f->io_lock);
    return rc;
}

int k_mfwrite(const void *data, size_t size, size_t count, mfile *f)
{
    if (!f || f->type != MFILE_TYPE_PLAIN)
        return -1;
    int64_t want = request_len(size, count);
    if (want < 0 || (want > 0 && !data))
        return -1;
    pthread_mutex_lock(&f->io_lock);
    size_t n = want ? fwrite(data, 1, (size_t)want, f->fp) : 0;
    f->pos += n;
    pthread_mutex_unlock(&f->io_lock);
    return (int)n;
}

int k_mfclose(mfile *f)
{
    if (!f)
        return -1;
    pthread_mutex_lock(&f->lock);
    f->running = 0;
    pthread_mutex_unlock(&f->lock);
    k_ahead_stop(f);
    if (f->pool) {
        k_threadpoll_destroy(f->pool); /* its tasks stop at their next chunk */
        f->pool = NULL;
    }
    release(f);
    return 0;
}

int k_mfile_running(mfile *f)
{
    if (!f)
        return 1;
    pthread_mutex_lock(&f->lock);
    int r = f->running;
    pthread_mutex_unlock(&f->lock);
    return r;
}

KARST_ALIAS(mfile_get_size);
KARST_ALIAS(mfopen);
KARST_ALIAS(mfopen_list);
KARST_ALIAS(mfseek);
KARST_ALIAS(mfread);
KARST_ALIAS(mfwrite);
KARST_ALIAS(mfclose);
