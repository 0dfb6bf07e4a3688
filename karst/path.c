/* Path texts and small file-system helpers. */
#define _POSIX_C_SOURCE 200809L
#include "karst_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Common start of every text transform: dst holds at most size - 1 bytes of
 * src, NUL-terminated, the rest zero.  Returns the text length. */
static size_t copy_in(const char *src, char *dst, size_t size)
{
    /* size must not be 0, or size - 1 would wrap round; each caller tests that first. The clearing
       supplies the terminator, since strncpy adds none when it stops at size - 1 bytes. */
    memset(dst, 0, size);
    if (src)
        strncpy(dst, src, size - 1);
    return strlen(dst);
}

/* Drops one trailing '/' and then turns backslashes into '/', in that order: "a/b//" becomes
   "a/b/", "a\b\" becomes "a/b/", and "/" becomes empty. */
int k_path_format(const char *src, char *dst, size_t size)
{
    /* A null or zero-sized dst counts as done, here and in the other text transforms: they return
       0 and write nothing. */
    if (!dst || size == 0)
        return 0;
    size_t n = copy_in(src, dst, size);
    if (n > 0 && dst[n - 1] == '/')
        dst[--n] = '\0';
    for (char *p = dst; *p; ++p)
        if (*p == '\\')
            *p = '/';
    return 0;
}

int k_path_addPrefix(const char *src, char *dst, size_t size)
{
    if (!dst || size == 0)
        return 0;
    size_t n = copy_in(src, dst, size);
    /* An empty text becomes "/". With size 1 there is room for the NUL only, so nothing is added.
       "abc" gives "/abc" in 8 bytes but "/ab" in 4, where n drops from 3 to 2. */
    if (dst[0] != '/' && size > 1) {
        if (n == size - 1)
            --n; /* the shift pushes the last byte out */
        memmove(dst + 1, dst, n);
        dst[0] = '/';
        dst[n + 1] = '\0';
    }
    return 0;
}

int k_path_addSuffix(const char *src, char *dst, size_t size)
{
    if (!dst || size == 0)
        return 0;
    size_t n = copy_in(src, dst, size);
    /* The slash needs a byte besides the NUL: "abc" in 4 bytes comes back unchanged, with no slash
       and still a return of 0. An empty text becomes "/". */
    if ((n == 0 || dst[n - 1] != '/') && n + 1 < size) {
        dst[n] = '/';
        dst[n + 1] = '\0';
    }
    return 0;
}

int k_path_removePrefix(const char *src, char *dst, size_t size)
{
    if (!dst || size == 0)
        return 0;
    size_t n = copy_in(src, dst, size);
    /* Removes a single slash, so "//a" becomes "/a". */
    if (dst[0] == '/')
        memmove(dst, dst + 1, n); /* moves the NUL too */
    return 0;
}

int k_path_removeSuffix(const char *src, char *dst, size_t size)
{
    if (!dst || size == 0)
        return 0;
    size_t n = copy_in(src, dst, size);
    if (n > 0 && dst[n - 1] == '/')
        dst[n - 1] = '\0';
    return 0;
}

/* file_path and file_name: the formatted source in a 512-byte buffer, split
 * at its last '/'. */
static int split_path(const char *src, char *dst, size_t size, int want_folder)
{
    if (!dst || size == 0)
        return 0;
    char buf[KARST_BUF];
    /* Formatting first means that a trailing slash does not count as the split point: "a/b/" is
       split as "a/b", giving "a/" and "b". Text past the buffer is cut before the split. */
    k_path_format(src, buf, sizeof buf);
    char *slash = strrchr(buf, '/');
    const char *out = buf;
    /* The folder part keeps its slash: "a/b.txt" gives "a/" or "b.txt". A text without any slash
       goes out whole in both cases. */
    if (slash) {
        if (want_folder)
            slash[1] = '\0';
        else
            out = slash + 1;
    }
    copy_in(out, dst, size);
    return 0;
}

int k_file_path(const char *src, char *dst, size_t size) { return split_path(src, dst, size, 1); }
int k_file_name(const char *src, char *dst, size_t size) { return split_path(src, dst, size, 0); }

/* stat follows symbolic links, so a link to a folder counts as one. A null path or a failed stat
   gives 0, just like a regular file. */
int k_isdir(const char *path)
{
    struct stat st;
    if (!path || stat(path, &st) != 0)
        return 0;
    return (st.st_mode & 0x4000) ? 1 : 0;
}

/* Tests existence, not the right to read or write. Success is 0 here, whereas k_isdir answers 1
   for yes. */
int k_file_access(const char *path)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return access(path, F_OK) == 0 ? 0 : -1;
}

/* Existence is all that is tested, so a regular file at path passes as well. */
int k_folder_access(const char *path) { return k_file_access(path); }

/* Makes the missing folders from the outermost inwards. The process umask still applies to mode,
   and folders made before a failure stay in place. */
int k_folder_touch(const char *path, int mode)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    /* A longer path would be cut and the folders made for the cut text. */
    if (strlen(path) > KARST_BUF - 1) {
        errno = ENAMETOOLONG;
        return -1;
    }
    char buf[KARST_BUF + 1]; /* room for the added '/' even at 511 bytes */
    k_path_addSuffix(path, buf, sizeof buf);
    /* Each slash ends one prefix to test and make: "a/b" is held as "a/b/", so the passes see "a/"
       and then "a/b/". The byte after the slash is put back before the next search, which would
       otherwise stop at the NUL. */
    for (char *p = strchr(buf, '/'); p; p = strchr(p + 1, '/')) {
        char keep = p[1];
        p[1] = '\0';
        if (access(buf, F_OK) != 0 && mkdir(buf, (mode_t)(mode & 0xffff)) != 0) {
            /* Another creator may have made it since the test. */
            int err = errno;
            /* EEXIST is forgiven only when a folder is there; a regular file in the way still
               fails. err is kept because the stat in k_isdir may change errno. */
            if (!(err == EEXIST && k_isdir(buf))) {
                errno = err;
                return -1;
            }
        }
        p[1] = keep;
    }
    return 0;
}

int k_file_touch(const char *path, int mode)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    /* An existing file is left as it is, its times included. */
    if (access(path, F_OK) == 0)
        return 0;
    /* O_EXCL: never truncate a file that another thread created meanwhile. */
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, (mode_t)(mode & 0xffff));
    /* Losing the race to another creator still leaves the file in place, so EEXIST counts as
       success. */
    if (fd < 0)
        return errno == EEXIST ? 0 : -1;
    close(fd);
    return 0;
}

int k_file_rename(const char *oldpath, const char *newpath)
{
    if (!oldpath || !newpath) {
        errno = EINVAL;
        return -1;
    }
    /* rename replaces an existing newpath, and fails when the two paths lie on different file
       systems. */
    return rename(oldpath, newpath) == 0 ? 0 : -1;
}

int k_file_remove(const char *path)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    /* remove also deletes a folder, provided that it is empty. */
    return remove(path) == 0 ? 0 : -1;
}

FILE *k_file_open(const char *path, const char *mode)
{
    if (!path || !mode) {
        errno = EINVAL;
        return NULL;
    }
    return fopen(path, mode);
}

int k_file_allocate(const char *path)
{
    (void)path;
    return 0;
}

/* On failure st stays unfilled, so callers must return before reading it. */
static int stat_of(const char *path, struct stat *st)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return stat(path, st) == 0 ? 0 : -1;
}

/* The result holds the file type bits besides the permissions: a regular file with mode 0644 gives
   0x81a4. On failure *mode keeps its old value. */
int k_file_mode(const char *path, int *mode)
{
    struct stat st;
    if (!mode || stat_of(path, &st) != 0)
        return -1;
    *mode = (int)(st.st_mode & 0xffff);
    return 0;
}

/* Unlike the other two getters, this one clears its result first, so a failed call leaves 0 in
   *size. */
int k_file_size(const char *path, uint64_t *size)
{
    struct stat st;
    if (!size)
        return -1;
    *size = 0;
    if (stat_of(path, &st) != 0)
        return -1;
    *size = (uint64_t)st.st_size;
    return 0;
}

int k_file_lasttime_write(const char *path, int64_t *mtime)
{
    struct stat st;
    if (!mtime || stat_of(path, &st) != 0)
        return -1;
    *mtime = (int64_t)st.st_mtime;
    return 0;
}

/* Hands back src itself if nothing exists there, else the first free numbered form: with "a.txt"
   taken, "a(1).txt", then "a(2).txt". Names are only tested, never created. */
int k_file_uniqueName(const char *src, char *dst, size_t size)
{
    if (!dst || size == 0)
        return -1;
    memset(dst, 0, size);
    if (!src)
        return -1;
    size_t n = strlen(src);
    /* A source that does not fit would be handed back cut. */
    if (n > KARST_BUF - 1 || n >= size)
        return -1;
    memcpy(dst, src, n);
    if (access(dst, F_OK) != 0)
        return 0;

    const char *dot = strrchr(src, '.');
    /* Without a dot, ext points at the terminator of src, so the number goes at the end: "abc"
       becomes "abc(1)". */
    const char *ext = dot ? dot : src + n;
    int base_len = (int)(ext - src);
    char cand[KARST_BUF + 32];
    for (int i = 1; i < 0x7fffffff; ++i) {
        int len = snprintf(cand, sizeof cand, "%.*s(%d)%s", base_len, src, i, ext);
        /* The number lengthens the name, so a source that fitted dst may have no candidate that
           does. dst is then cleared, as it still holds the taken name. */
        if (len < 0 || (size_t)len >= size || (size_t)len >= sizeof cand) {
            memset(dst, 0, size);
            return -1;
        }
        if (access(cand, F_OK) != 0) {
            memcpy(dst, cand, (size_t)len + 1);
            return 0;
        }
    }
    memset(dst, 0, size);
    return -1;
}

KARST_ALIAS(path_format);
KARST_ALIAS(path_addPrefix);
KARST_ALIAS(path_addSuffix);
KARST_ALIAS(path_removePrefix);
KARST_ALIAS(path_removeSuffix);
KARST_ALIAS(file_path);
KARST_ALIAS(file_name);
KARST_ALIAS(isdir);
KARST_ALIAS(folder_access);
KARST_ALIAS(file_access);
KARST_ALIAS(folder_touch);
KARST_ALIAS(file_touch);
KARST_ALIAS(file_rename);
KARST_ALIAS(file_remove);
KARST_ALIAS(file_open);
KARST_ALIAS(file_allocate);
KARST_ALIAS(file_mode);
KARST_ALIAS(file_size);
KARST_ALIAS(file_lasttime_write);
KARST_ALIAS(file_uniqueName);
