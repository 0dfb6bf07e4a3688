/* Member list of a merged stream, built in the form the open stream uses
 * (member table, path arena and stream header), so that mfopen_list takes
 * it over without copying anything. */
#define _GNU_SOURCE
#include "mfile_impl.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

/* Little-endian, unlike the record's 16-bit fields, which put16be writes high byte first. Value
   0x1234 at width 4 becomes 34 12 00 00. */
static void put_le(unsigned char *p, uint64_t v, int width)
{
    for (int i = 0; i < width; ++i)
        p[i] = (unsigned char)(v >> (8 * i));
}

/* Inverse of put_le: starts at the highest byte, so each shift makes room for the next lower one. */
static uint64_t get_le(const unsigned char *p, int width)
{
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

/* Capacity starts at 16 and doubles, so a need of 100 gives 128. */
int k_grow(void **buf, size_t *cap, size_t need, size_t unit)
{
    if (need <= *cap)
        return 0;
    size_t n = *cap ? *cap : 16;
    /* Near SIZE_MAX doubling would wrap, so n jumps straight to need. */
    while (n < need)
        n = n > SIZE_MAX / 2 ? need : n * 2;
    if (n > SIZE_MAX / unit)
        return -1;
    void *p = realloc(*buf, n * unit);
    if (!p)
        return -1;
    *buf = p;
    *cap = n;
    return 0;
}

/* header_len starts past the fixed 8 bytes, so the first record lands at offset 8. */
mfile_list *k_mfile_list_create(void)
{
    mfile_list *l = calloc(1, sizeof *l);
    if (l)
        l->header_len = HEADER_FIXED;
    return l;
}

/* Not for a list already passed to k_mfopen_list, which consumes it on success and on failure. */
void k_mfile_list_free(mfile_list *l)
{
    if (!l)
        return;
    free(l->members);
    free(l->paths);
    free(l->header);
    free(l);
}

/* A failure may leave some arrays grown, but the lengths and contents in use are unchanged. */
int k_list_reserve(mfile_list *l, size_t members, size_t path_bytes, size_t header_bytes)
{
    return k_grow((void **)&l->members, &l->member_cap, l->count + members, sizeof *l->members) == 0 &&
                   k_grow((void **)&l->paths, &l->paths_cap, l->paths_len + path_bytes, 1) == 0 &&
                   k_grow((void **)&l->header, &l->header_cap, l->header_len + header_bytes, 1) == 0
               ? 0
               : -1;
}

/* The counters move only at the end, so a failed append leaves the list's members as they were. */
int k_list_append(mfile_list *l, const char *local_path, size_t plen, const char *name, size_t nlen, uint64_t size,
                  int32_t attr)
{
    /* A 5-byte name pads to 8, giving a 36-byte record. */
    const uint64_t record = RECORD_FIXED + padded_len(nlen);
    /* Keeps header plus bodies within 64 bits, so later sums of start and size cannot wrap. */
    if (l->count >= MFILE_MAX_MEMBERS || size > UINT64_MAX - l->body - (l->header_len + record)) {
        errno = l->count >= MFILE_MAX_MEMBERS ? E2BIG : EOVERFLOW;
        return -1;
    }
    if (k_list_reserve(l, 1, plen + 1, (size_t)record) != 0) {
        errno = ENOMEM;
        return -1;
    }
    /* The record head and its three elements; padding bytes stay zero. */
    unsigned char *h = l->header;
    const int at = (int)l->header_len;
    const int avail = (int)(l->header_len + record);
    memset(h + at, 0, (size_t)record);
    put16be(h + at, 1);
    /* Length of what follows this 4-byte head: three 4-byte element heads, the padded name, 8
       bytes of size and 4 of attr. */
    put16be(h + at + 2, padded_len(nlen) + 24);
    unsigned char num[8];
    int pos = at + 4;
    int rc = k_tlv_raw_append(h, avail - pos, 2, name, (int)nlen, pos);
    if (rc < 0)
        return -1;
    pos += rc;
    put_le(num, size, 8);
    if ((rc = k_tlv_raw_append(h, avail - pos, 3, num, 8, pos)) < 0)
        return -1;
    pos += rc;
    put_le(num, (uint32_t)attr, 4);
    if ((rc = k_tlv_raw_append(h, avail - pos, 4, num, 4, pos)) < 0)
        return -1;

    struct member *m = &l->members[l->count];
    memset(m, 0, sizeof *m);
    m->start = l->body; /* from the end of the header, which grows until the open */
    m->size = size;
    m->name_off = (uint32_t)at;
    m->path_off = (uint32_t)l->paths_len;
    memcpy(l->paths + l->paths_len, local_path, plen);
    l->paths[l->paths_len + plen] = '\0';
    /* Members of one folder are opened relative to it: one path walk per
     * folder instead of one per member. */
    const char *slash = memrchr(local_path, '/', plen);
    /* For "/a/b.txt" this is path_off + 3. A path ending in '/' has no last component and also
       gets 0. */
    m->base_off = slash && slash + 1 < local_path + plen ? m->path_off + (uint32_t)(slash + 1 - local_path) : 0;
    const struct member *prev = l->count > 0 ? m - 1 : NULL;
    /* Same folder means equal prefix length and equal bytes, slash included. Only the previous
       member is compared, so a folder that comes back later starts a new run. */
    if (prev && m->base_off && prev->base_off && m->base_off - m->path_off == prev->base_off - prev->path_off &&
        memcmp(l->paths + m->path_off, l->paths + prev->path_off, m->base_off - m->path_off) == 0) {
        m->folder = prev->folder;
        m->shared = 1;
        /* The first member of a run learns that it is shared only when the second arrives. */
        m[-1].shared = 1;
    } else {
        m->folder = prev ? prev->folder + 1 : 1;
    }
    l->paths_len += plen + 1;
    l->header_len += (size_t)record;
    l->body += size;
    ++l->count;
    return 0;
}

int k_mfile_list_add(mfile_list *l, const char *local_path, const char *name, uint64_t size, int32_t attr)
{
    if (!l || !local_path || !name) {
        errno = EINVAL;
        return -1;
    }
    const size_t n = strnlen(name, KARST_PATH_MAX);
    const size_t p = strnlen(local_path, KARST_PATH_MAX);
    /* strnlen returning the full limit means no terminator was found within it. */
    if (n == 0 || n == KARST_PATH_MAX || p == KARST_PATH_MAX) {
        errno = n == 0 ? EINVAL : ENAMETOOLONG; /* never cut a name silently */
        return -1;
    }
    return k_list_append(l, local_path, p, name, n, size, attr);
}

uint32_t k_mfile_list_count(const mfile_list *l) { return l ? l->count : 0; }

/* An empty list still counts its 8 header bytes. */
uint64_t k_mfile_list_size(const mfile_list *l) { return l ? l->header_len + l->body : 0; }

int k_mfile_list_get(const mfile_list *l, uint32_t i, mfile_item *out)
{
    if (!l || !out || i >= l->count)
        return -1;
    const struct member *m = &l->members[i];
    const unsigned char *r = l->header + m->name_off;
    /* The name element's unpadded length, after the 4-byte record head and the 2-byte tag. */
    const size_t n = (size_t)r[6] << 8 | r[7];
    const size_t p = padded_len(n);
    /* Zeroing first terminates both strings, since the copies below leave out the NUL. */
    memset(out, 0, sizeof *out);
    memcpy(out->local_path, l->paths + m->path_off, strlen(l->paths + m->path_off));
    memcpy(out->name, r + 8, n);
    out->size = m->size;
    /* The attr value follows 8 bytes of heads, the padded name, the 12-byte size element and a
       4-byte head. */
    out->attr = (int32_t)(uint32_t)get_le(r + 24 + p, 4);
    return 0;
}

KARST_ALIAS(mfile_list_create);
KARST_ALIAS(mfile_list_free);
KARST_ALIAS(mfile_list_add);
KARST_ALIAS(mfile_list_count);
KARST_ALIAS(mfile_list_size);
KARST_ALIAS(mfile_list_get);
