/* Folder walk into a member list.  Each folder is read with getdents64,
 * told apart by d_type (a stat only for files, whose size is needed, and
 * for entries of unknown type), and stat'ed relative to its open
 * descriptor.  Folders are listed on several threads; every folder keeps
 * its sorted files and subfolders in one allocation of its own, and the
 * members are appended in walk order once every folder is listed, so the
 * result is the same whatever the threads did first. */
#define _GNU_SOURCE
#include "mfile_impl.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef KARST_WALK_THREADS
#define KARST_WALK_THREADS 8
#endif
#define DENTS_MIN (64u << 10) /* a worker's listing buffer, grown for larger folders */
#define DENTS_ROOM 4096u      /* free bytes kept for each getdents64 call */

struct wfile {
    const char *name;
    uint64_t size;
    int32_t mode;
};

struct wfolder {
    const struct wfolder *parent;
    const char *name; /* in the parent's block */
    size_t name_len;
    size_t rel_len;   /* its path below the walked folder, 0 for that folder */
    void *block;      /* the three arrays below, made when it is listed */
    struct wfolder *subs;
    uint32_t nsubs;
    struct wfile *files;
    uint32_t nfiles;
};

/* An entry met while listing: its name in the listing buffer. */
struct seen {
    uint32_t off;
    uint16_t len;
    uint8_t is_file;
    int32_t mode;
    uint64_t size;
};

/* A worker's buffers, reused from folder to folder. */
struct scratch {
    char *dents;
    size_t dents_cap;
    struct seen *seen;
    size_t seen_cap;
};

struct walk {
    pthread_mutex_t mu;
    pthread_cond_t cv;
    struct wfolder **todo; /* folders waiting to be listed */
    size_t ntodo, todo_cap;
    int active;            /* folders being listed */
    int err;               /* the first failure's errno */
    pthread_t threads[KARST_WALK_THREADS];
    int nthreads, max_threads;
    const char *top;  /* the walked folder as given */
    const char *root; /* the same without trailing '/', the base of every path */
    size_t root_len, prefix_len;
    uint32_t room; /* members the list can still take */
    atomic_uint_fast32_t found;
};

/* The folder's path: the walked folder, then its path below it. */
static int folder_path(const struct walk *w, const struct wfolder *d, char *out, size_t size)
{
    const size_t total = w->root_len + (d->rel_len ? 1 + d->rel_len : 0);
    if (total >= size)
        return -1;
    memcpy(out, w->root, w->root_len);
    out[total] = '\0';
    char *p = out + total;
    for (; d->parent; d = d->parent) {
        p -= d->name_len;
        memcpy(p, d->name, d->name_len);
        *--p = '/';
    }
    return 0;
}

/* An entry replaced or removed since its folder was read. */
static int vanished(int e) { return e == ENOENT || e == ENOTDIR || e == ELOOP; }

static int by_file_name(const void *a, const void *b)
{
    return strcmp(((const struct wfile *)a)->name, ((const struct wfile *)b)->name);
}

static int by_folder_name(const void *a, const void *b)
{
    return strcmp(((const struct wfolder *)a)->name, ((const struct wfolder *)b)->name);
}

/* Every entry of the open folder fd into s->seen; 0 or an errno. */
static int read_entries(struct walk *w, const struct wfolder *d, int fd, struct scratch *s, size_t *count)
{
    size_t len = 0;
    for (;;) {
        if (s->dents_cap - len < DENTS_ROOM &&
            k_grow((void **)&s->dents, &s->dents_cap, s->dents_cap ? s->dents_cap * 2 : DENTS_MIN, 1) != 0)
            return ENOMEM;
        ssize_t n = getdents64(fd, s->dents + len, s->dents_cap - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        len += (size_t)n;
    }
    const size_t rel = d->rel_len ? d->rel_len + 1 : 0; /* a member's path below the walked folder */
    size_t k = 0;
    for (size_t at = 0; at < len;) {
        const struct dirent64 *e = (const struct dirent64 *)(s->dents + at);
        at += e->d_reclen;
        const char *name = e->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
#ifdef KARST_WALK_IGNORE_DTYPE
        const unsigned char type = DT_UNKNOWN; /* as some file systems report every entry */
#else
        const unsigned char type = e->d_type;
#endif
        if (type != DT_REG && type != DT_DIR && type != DT_UNKNOWN)
            continue; /* links, devices, pipes, sockets */
        struct seen one = {(uint32_t)(name - s->dents), (uint16_t)strlen(name), 0, 0, 0};
        if (type != DT_DIR) {
            struct stat st;
            if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT)
                    continue;
                return errno;
            }
            if (S_ISREG(st.st_mode)) {
                one.is_file = 1;
                one.mode = (int32_t)(st.st_mode & 0xffff);
                one.size = (uint64_t)st.st_size;
                if (w->root_len + 1 + rel + one.len >= KARST_PATH_MAX ||
                    w->prefix_len + rel + one.len >= KARST_PATH_MAX)
                    return ENAMETOOLONG;
                if (atomic_fetch_add(&w->found, 1) >= w->room)
                    return E2BIG;
            } else if (!S_ISDIR(st.st_mode)) {
                continue;
            }
        }
        if (k_grow((void **)&s->seen, &s->seen_cap, k + 1, sizeof *s->seen) != 0)
            return ENOMEM;
        s->seen[k++] = one;
    }
    *count = k;
    return 0;
}

/* Lists folder d: its sorted files and subfolders in d->block.  0 or an errno. */
static int list_folder(struct walk *w, struct wfolder *d, struct scratch *s)
{
    char path[PATH_MAX];
    if (d->parent && folder_path(w, d, path, sizeof path) != 0)
        return ENAMETOOLONG;
    /* The walked folder may be a link; a link met inside is not followed. */
    const int fd = d->parent ? open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)
                             : open(w->top, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return d->parent && vanished(errno) ? 0 : errno;
    size_t count = 0;
    int rc = read_entries(w, d, fd, s, &count);
    close(fd);
    if (rc != 0)
        return rc;

    size_t nfiles = 0, names = 0;
    for (size_t i = 0; i < count; ++i) {
        nfiles += s->seen[i].is_file;
        names += s->seen[i].len + 1u;
    }
    const size_t nsubs = count - nfiles;
    d->block = malloc(nsubs * sizeof(struct wfolder) + nfiles * sizeof(struct wfile) + names + 1);
    if (!d->block)
        return ENOMEM;
    d->subs = d->block;
    d->files = (struct wfile *)(d->subs + nsubs);
    char *text = (char *)(d->files + nfiles);
    d->nsubs = d->nfiles = 0;
    for (size_t i = 0; i < count; ++i) {
        const struct seen *e = &s->seen[i];
        memcpy(text, s->dents + e->off, e->len + 1u);
        if (e->is_file) {
            d->files[d->nfiles++] = (struct wfile){text, e->size, e->mode};
        } else {
            struct wfolder *sub = &d->subs[d->nsubs++];
            memset(sub, 0, sizeof *sub);
            sub->parent = d;
            sub->name = text;
            sub->name_len = e->len;
            sub->rel_len = (d->rel_len ? d->rel_len + 1 : 0) + e->len;
        }
        text += e->len + 1u;
    }
    qsort(d->files, d->nfiles, sizeof *d->files, by_file_name);
    qsort(d->subs, d->nsubs, sizeof *d->subs, by_folder_name);
    return 0;
}

static void fail(struct walk *w, int e)
{
    if (!w->err)
        w->err = e;
    pthread_cond_broadcast(&w->cv);
}

static void *work(void *arg);

/* Takes folders until none is left or one failed.  The calling thread also
 * starts workers while more folders wait than threads list them. */
static void run(struct walk *w, int caller)
{
    struct scratch s = {0};
    pthread_mutex_lock(&w->mu);
    for (;;) {
        while (!w->err && w->ntodo == 0 && w->active > 0)
            pthread_cond_wait(&w->cv, &w->mu);
        if (w->err || w->ntodo == 0)
            break;
        struct wfolder *d = w->todo[--w->ntodo];
        ++w->active;
        while (caller && w->nthreads < w->max_threads - 1 && (size_t)w->nthreads < w->ntodo &&
               pthread_create(&w->threads[w->nthreads], NULL, work, w) == 0)
            ++w->nthreads;
        pthread_mutex_unlock(&w->mu);
        const int rc = list_folder(w, d, &s);
        pthread_mutex_lock(&w->mu);
        --w->active;
        if (rc != 0) {
            fail(w, rc);
            break;
        }
        if (k_grow((void **)&w->todo, &w->todo_cap, w->ntodo + d->nsubs, sizeof *w->todo) != 0) {
            fail(w, ENOMEM);
            break;
        }
        for (uint32_t i = d->nsubs; i-- > 0;)
            w->todo[w->ntodo++] = &d->subs[i];
        if (w->ntodo > 1 || (w->ntodo == 0 && w->active == 0))
            pthread_cond_broadcast(&w->cv);
        else if (w->ntodo == 1)
            pthread_cond_signal(&w->cv);
    }
    pthread_cond_broadcast(&w->cv);
    pthread_mutex_unlock(&w->mu);
    free(s.dents);
    free(s.seen);
}

static void *work(void *arg)
{
    run(arg, 0);
    return NULL;
}

static void free_tree(struct wfolder *d)
{
    for (uint32_t i = 0; i < d->nsubs; ++i)
        free_tree(&d->subs[i]);
    free(d->block);
}

/* Appends the members below d in walk order.  local and name hold d's
 * paths (lengths lp and np); 0 or -1. */
static int append_tree(mfile_list *l, const struct wfolder *d, char *local, size_t lp, char *name, size_t np)
{
    for (uint32_t i = 0; i < d->nfiles; ++i) {
        const struct wfile *f = &d->files[i];
        const size_t n = strlen(f->name);
        memcpy(local + lp, f->name, n + 1);
        memcpy(name + np, f->name, n + 1);
        if (k_list_append(l, local, lp + n, name, np + n, f->size, f->mode) != 0)
            return -1;
    }
    for (uint32_t i = 0; i < d->nsubs; ++i) {
        const struct wfolder *sub = &d->subs[i];
        /* Nothing below a folder this deep can be a member (listing refused it). */
        if (lp + sub->name_len + 1 >= KARST_PATH_MAX || np + sub->name_len + 1 >= KARST_PATH_MAX)
            continue;
        memcpy(local + lp, sub->name, sub->name_len);
        local[lp + sub->name_len] = '/';
        memcpy(name + np, sub->name, sub->name_len);
        name[np + sub->name_len] = '/';
        if (append_tree(l, sub, local, lp + sub->name_len + 1, name, np + sub->name_len + 1) != 0)
            return -1;
    }
    return 0;
}

/* What the members below d need in the list. */
static void measure_tree(const struct wfolder *d, size_t lp, size_t np, size_t *members, size_t *paths,
                         size_t *header)
{
    for (uint32_t i = 0; i < d->nfiles; ++i) {
        const size_t n = strlen(d->files[i].name);
        *paths += lp + n + 1;
        *header += RECORD_FIXED + padded_len(np + n);
    }
    *members += d->nfiles;
    for (uint32_t i = 0; i < d->nsubs; ++i)
        measure_tree(&d->subs[i], lp + d->subs[i].name_len + 1, np + d->subs[i].name_len + 1, members, paths,
                     header);
}

int k_mfile_list_add_folder(mfile_list *l, const char *folder, const char *prefix)
{
    if (!l || !folder) {
        errno = EINVAL;
        return -1;
    }
    if (!prefix)
        prefix = "";
    struct walk w;
    memset(&w, 0, sizeof w);
    w.top = w.root = folder;
    w.root_len = strlen(folder);
    while (w.root_len > 0 && folder[w.root_len - 1] == '/')
        --w.root_len; /* for "/" the members' paths start with that '/' */
    w.prefix_len = strnlen(prefix, KARST_PATH_MAX);
    if (w.prefix_len >= KARST_PATH_MAX || w.root_len >= KARST_PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (folder[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    w.room = MFILE_MAX_MEMBERS - l->count;
    w.max_threads = KARST_WALK_THREADS;
    atomic_init(&w.found, 0);

    struct wfolder top;
    memset(&top, 0, sizeof top);
    if (k_grow((void **)&w.todo, &w.todo_cap, 64, sizeof *w.todo) != 0) {
        errno = ENOMEM;
        return -1;
    }
    w.todo[w.ntodo++] = &top;
    if (pthread_mutex_init(&w.mu, NULL) != 0) {
        free(w.todo);
        errno = ENOMEM;
        return -1;
    }
    if (pthread_cond_init(&w.cv, NULL) != 0) {
        pthread_mutex_destroy(&w.mu);
        free(w.todo);
        errno = ENOMEM;
        return -1;
    }
    run(&w, 1);
    for (int i = 0; i < w.nthreads; ++i)
        pthread_join(w.threads[i], NULL);
    pthread_cond_destroy(&w.cv);
    pthread_mutex_destroy(&w.mu);
    free(w.todo);

    int rc = 0;
    if (w.err) {
        errno = w.err;
        rc = -1;
    } else {
        char local[KARST_PATH_MAX + NAME_MAX + 2], name[KARST_PATH_MAX + NAME_MAX + 2];
        const size_t lp = w.root_len + 1, np = w.prefix_len;
        memcpy(local, folder, w.root_len);
        local[w.root_len] = '/';
        memcpy(name, prefix, np);
        size_t members = 0, paths = 0, header = 0;
        measure_tree(&top, lp, np, &members, &paths, &header);
        /* Undone on failure: the list stays as it was. */
        const mfile_list before = *l;
        const uint32_t last_shared = l->count ? l->members[l->count - 1].shared : 0;
        if (k_list_reserve(l, members, paths, header) != 0) {
            errno = ENOMEM;
            rc = -1;
        } else if (append_tree(l, &top, local, lp, name, np) != 0) {
            const int e = errno;
            l->count = before.count;
            l->paths_len = before.paths_len;
            l->header_len = before.header_len;
            l->body = before.body;
            if (l->count)
                l->members[l->count - 1].shared = last_shared;
            errno = e;
            rc = -1;
        }
    }
    free_tree(&top);
    return rc;
}

KARST_ALIAS(mfile_list_add_folder);
