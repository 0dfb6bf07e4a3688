/* Unpacking a stored merged container into its member files. */
#define _GNU_SOURCE
#include "karst_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define CHUNK 992
/* The largest value the two-byte record length can hold, so one buffer of this size takes every
   record. */
#define RECORD_MAX 65535

/* One flag for the whole process: a stop ends every unpacking in progress, and it stays set until
   k_mfile_unzip_init clears it. */
int is_cancel_unzip = 0;
pthread_mutex_t unzip_lock = PTHREAD_MUTEX_INITIALIZER;

static void set_cancel(int v)
{
    pthread_mutex_lock(&unzip_lock);
    is_cancel_unzip = v;
    pthread_mutex_unlock(&unzip_lock);
}

int k_mfile_unzip_init(void)
{
    set_cancel(0);
    return 0;
}

int k_mfile_unzip_stop(void)
{
    set_cancel(1);
    return 0;
}

/* Polled before each member and each chunk, so a stop takes effect between chunks and not in the
   middle of a read or write. */
int k_is_cancel(void)
{
    pthread_mutex_lock(&unzip_lock);
    int v = is_cancel_unzip;
    pthread_mutex_unlock(&unzip_lock);
    return v;
}

/* The name is kept as an offset into the names buffer that all entries share. */
struct entry {
    uint32_t name_off;
    uint64_t size;
};

/* Goes from the last byte down to the first, so p[0] ends up lowest: bytes 01 02 with width 2 give
   0x0201, or 513. */
static uint64_t get_le(const unsigned char *p, int width)
{
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

/* A name that could leave the destination folder or that is not a plain
 * text: a ".." component, an embedded NUL, or nothing at all. */
static int bad_name(const unsigned char *name, size_t n)
{
    if (n == 0 || memchr(name, 0, n))
        return 1;
    size_t i = 0;
    while (i < n) {
        size_t j = i;
        while (j < n && name[j] != '/')
            ++j;
        /* Only a component of exactly two dots is refused: in "a/../b" the second one has i = 2
           and j = 4 and fails, while "a..b" is one component of four bytes and passes. */
        if (j - i == 2 && name[i] == '.' && name[i + 1] == '.')
            return 1;
        i = j + 1;
    }
    return 0;
}

/* One member record (its head already read): name into names + *names_at. */
static int parse_record(const unsigned char *rec, int len, char *names, size_t *names_at,
                        struct entry *e)
{
    /* Bit 1 marks the name, 2 the size and 4 the element with tag 4. An element is accepted only
       if its bit is still clear, so three accepted elements, in whatever order, mean that all
       three are present. */
    int have = 0, at = 0;
    for (int k = 0; k < 3; ++k) {
        tlv el;
        k_tlv_init(&el);
        if (k_tlv_raw_parse(&el, rec, len, at) != 0)
            return -1;
        at += el.size;
        if (el.tag == 2 && !(have & 1)) {
            /* A longer name would have to be cut: refuse it instead. */
            if (el.length > KARST_PATH_MAX - 1 || bad_name(el.value, el.length))
                return -1;
            e->name_off = (uint32_t)*names_at;
            memcpy(names + *names_at, el.value, el.length);
            names[*names_at + el.length] = '\0';
            *names_at += el.length + 1u;
            have |= 1;
        } else if (el.tag == 3 && !(have & 2) && el.length == 8) {
            /* The size is stored lowest byte first, unlike the count and the record lengths, which
               are highest byte first. */
            e->size = get_le(el.value, 8);
            have |= 2;
        } else if (el.tag == 4 && !(have & 4) && el.length == 4) {
            /* Must be present with four bytes, but its value is not used for unpacking. */
            have |= 4;
        } else {
            return -1;
        }
    }
    return 0;
}

/* Read the header: the entries and their names, or -1. */
static int read_header(FILE *in, uint32_t *count_out, struct entry **entries_out, char **names_out,
                       int64_t *header_len)
{
    unsigned char head[8];
    if (fread(head, 1, 8, in) != 8)
        return -1;
    /* Two bytes, high one first: 01 02 means 258 members. A container without members is refused. */
    uint32_t count = ((uint32_t)head[4] << 8) | head[5];
    if (count == 0)
        return -1;
    unsigned char *rec = malloc(RECORD_MAX);
    struct entry *entries = calloc(count, sizeof *entries);
    /* parse_record accepts at most KARST_PATH_MAX - 1 bytes and adds a NUL, so count names always
       fit and it needs no check of the space left. */
    char *names = malloc((size_t)count * KARST_PATH_MAX);
    size_t names_at = 0;
    int64_t len = 8;
    int rc = (rec && entries && names) ? 0 : -1;
    for (uint32_t i = 0; rc == 0 && i < count; ++i) {
        unsigned char rh[4];
        /* A record head is a two-byte tag, which must be 1, and a two-byte length of what follows. */
        if (fread(rh, 1, 4, in) != 4 || ((rh[0] << 8) | rh[1]) != 1) {
            rc = -1;
            break;
        }
        int l = (rh[2] << 8) | rh[3];
        if ((int)fread(rec, 1, (size_t)l, in) != l ||
            parse_record(rec, l, names, &names_at, &entries[i]) != 0)
            rc = -1;
        /* Counts the head too: a 30-byte record adds 34. After the last record the total equals
           the stream position, where the first member's data begins. */
        len += 4 + l;
    }
    free(rec);
    /* On failure nothing is handed out; on success the caller owns entries and names and must free
       both. */
    if (rc != 0) {
        free(entries);
        free(names);
        return -1;
    }
    *count_out = count;
    *entries_out = entries;
    *names_out = names;
    *header_len = len;
    return 0;
}

/* Copy size bytes from in into a fresh dest; remaining counts down. */
static int unpack_member(FILE *in, const char *dest, uint64_t size, int64_t *remaining)
{
    char folder[KARST_BUF];
    k_file_path(dest, folder, sizeof folder);
    if (k_folder_access(folder) != 0 && k_folder_touch(folder, 0755) != 0)
        return -1;
    /* The open below has no O_CREAT, so the file has to exist by then. */
    if (k_file_touch(dest, 0744) != 0)
        return -1;
    /* Never write through a link planted where a member belongs. */
    int fd = open(dest, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    /* Without this, a 300-byte member written over an old 5000-byte file would keep 4700 stale
       bytes at its end. */
    if (ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    /* From here the stream owns fd, and fclose closes both. */
    FILE *out = fdopen(fd, "rb+");
    if (!out) {
        close(fd);
        return -1;
    }
    unsigned char buf[CHUNK];
    uint64_t copied = 0;
    int rc = 0;
    while (copied < size) {
        /* Tested only while bytes are still due, so an empty member succeeds even when remaining
           is 0. */
        if (*remaining <= 0 || k_is_cancel()) {
            rc = -1;
            break;
        }
        /* With size 2000 the reads are 992, 992 and 16. If only 1500 bytes remain they are 992 and
           508, and the next turn fails. */
        uint64_t n = size - copied;
        if (n > CHUNK)
            n = CHUNK;
        if (n > (uint64_t)*remaining)
            n = (uint64_t)*remaining;
        size_t r = fread(buf, 1, (size_t)n, in);
        if (r == 0 || fwrite(buf, 1, r, out) != r) {
            rc = -1;
            break;
        }
        copied += r;
        *remaining -= (int64_t)r;
    }
    if (fclose(out) != 0) /* a failed flush is a failed member */
        rc = -1;
    return rc;
}

static int unpack_all(FILE *in, int64_t available, const char *dest_folder)
{
    uint32_t count;
    struct entry *entries;
    char *names;
    int64_t header_len;
    if (read_header(in, &count, &entries, &names, &header_len) != 0)
        return -1;

    /* Every destination is checked before the first file is written: a
     * container that can never be unpacked completely is not begun. */
    char folder[KARST_BUF];
    k_path_removeSuffix(dest_folder, folder, sizeof folder);
    int rc = 0;
    for (uint32_t i = 0; rc == 0 && i < count; ++i) {
        const char *name = names + entries[i].name_off;
        /* Adds up the same parts as the snprintf below; >= leaves room for the NUL. Folder "/a"
           and name "b/c" need 2 + 1 + 3 = 6 characters. */
        if (strlen(folder) + (name[0] == '/' ? 0 : 1) + strlen(name) >= KARST_BUF)
            rc = -1;
    }
    /* available counts the container from its first byte, header included; what is left is one
       budget that all members draw on. */
    int64_t remaining = available - header_len;
    /* A container of empty members needs no bytes beyond its header. */
    if (remaining < 0 || k_is_cancel())
        rc = -1;
    for (uint32_t i = 0; rc == 0 && i < count; ++i) {
        if (k_is_cancel()) {
            rc = -1;
            break;
        }
        const char *name = names + entries[i].name_off;
        char dest[KARST_BUF];
        snprintf(dest, sizeof dest, "%s%s%s", folder, name[0] == '/' ? "" : "/", name);
        uint64_t size = entries[i].size;
        struct stat st;
        /* A member cut short by a cancel is smaller than its recorded size, so a later call
           unpacks it again from its start. A skipped member's data must still be passed over in
           the stream, or the next member would begin at the wrong byte. */
        if (lstat(dest, &st) == 0 && S_ISREG(st.st_mode) && (uint64_t)st.st_size == size) {
            /* Already in place from an earlier call. */
            if (size > (uint64_t)remaining || fseeko(in, (off_t)size, SEEK_CUR) != 0) {
                rc = -1;
                break;
            }
            remaining -= (int64_t)size;
            continue;
        }
        rc = unpack_member(in, dest, size, &remaining);
    }
    free(entries);
    free(names);
    return rc;
}

/* Does not clear the cancel flag: after a stop it returns -1 until k_mfile_unzip_init is called. */
int k_mfile_unzip(const char *path, int64_t available, const char *dest_folder)
{
    /* An empty folder would put the members at the file-system root, a
     * longer one would be cut. */
    if (!path || !dest_folder || !dest_folder[0] || strlen(dest_folder) > KARST_BUF - 1)
        return -1;
    FILE *in = fopen(path, "rb");
    if (!in)
        return -1;
    int rc = unpack_all(in, available, dest_folder);
    fclose(in);
    return rc;
}

/* Copies size bytes at offset in path to the start of dest. It owns the task and frees it on every
   way out, reports no result, and stops when k_mfile_running turns false, not through the cancel
   flag. */
void k_thread_unzip(void *arg)
{
    mfile_unzip_task *t = arg;
    if (!t)
        return;
    if (k_file_access(t->path) != 0) {
        free(t);
        return;
    }
    /* Mode "rb+" opens only an existing file, so dest is created first. */
    if (k_file_access(t->dest) != 0)
        k_file_touch(t->dest, 0744);
    FILE *in = fopen(t->path, "rb");
    FILE *out = fopen(t->dest, "rb+");
    if (in && out && t->offset >= 0 && fseeko(in, (off_t)t->offset, SEEK_SET) == 0 &&
        k_mfile_running(t->handle)) {
        unsigned char buf[1024] = {0};
        uint64_t left = t->size;
        while (left > 0) {
            /* CHUNK must stay within the 1024 bytes of buf; 1000 bytes left are read as 992 and
               then 8. */
            size_t n = left < CHUNK ? (size_t)left : CHUNK;
            size_t r = fread(buf, 1, n, in);
            if (r == 0 || fwrite(buf, 1, r, out) != r)
                break;
            left -= r;
            if (!k_mfile_running(t->handle))
                break;
        }
    }
    if (in)
        fclose(in);
    if (out)
        fclose(out);
    free(t);
}

KARST_ALIAS(mfile_unzip);
KARST_ALIAS(mfile_unzip_init);
KARST_ALIAS(mfile_unzip_stop);
KARST_ALIAS(is_cancel);
KARST_ALIAS(thread_unzip);
