/* Tag-length-value elements in caller-owned buffers: tag and length
 * big-endian, value padded to a multiple of 4 bytes. */
#include "karst_internal.h"

#include <string.h>

/* Bounds the whole element, header and padding included, so that its size fits the 16-bit size
   field. */
#define TLV_MAX_SIZE 65535

/* 5 gives 8, while 8 and 0 stay as they are. */
static int padded(int length) { return (length % 4) ? length + 4 - length % 4 : length; }

static void put16(unsigned char *p, uint16_t v)
{
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}

static uint16_t get16(const unsigned char *p) { return (uint16_t)((p[0] << 8) | p[1]); }

void k_tlv_init(tlv *e)
{
    if (e)
        memset(e, 0, sizeof *e);
}

void k_tlv_clear(tlv *e) { k_tlv_init(e); }

/* Stores the pointer, not the bytes, so value must outlive e. The longest value is 65528 bytes,
   65532 with the header; one byte more would pad to 65536 in all. */
int k_tlv_set(tlv *e, uint16_t tag, const void *value, int length)
{
    if (!e || !value || length <= 0 || 4 + padded(length) > TLV_MAX_SIZE)
        return TLV_ERR_ARG;
    e->tag = tag;
    e->length = (uint16_t)length;
    e->value = (const unsigned char *)value;
    e->size = (uint16_t)(4 + padded(length));
    return 0;
}

int k_tlv_set_string(tlv *e, uint16_t tag, const char *text)
{
    if (!e || !text)
        return TLV_ERR_ARG;
    /* The scan is bounded, and the terminator is not part of the value. An empty text is refused. */
    size_t n = strnlen(text, TLV_MAX_SIZE);
    if (n == 0 || n >= TLV_MAX_SIZE)
        return TLV_ERR_ARG;
    return k_tlv_set(e, tag, text, (int)n);
}

/* avail is compared with the element's size alone, so it has to count the bytes from index
   onwards, not from the start of buf. */
int k_tlv_append(const tlv *e, void *buf, int avail, int index)
{
    if (!e || e->size == 0 || !buf || !e->value || index < 0)
        return TLV_ERR_ARG;
    if (e->size > avail)
        return TLV_ERR_SHORT;
    unsigned char *p = (unsigned char *)buf + index;
    put16(p, e->tag);
    put16(p + 2, e->length);
    memcpy(p + 4, e->value, e->length);
    return 0;
}

int k_tlv_put(const tlv *e, void *out, int avail) { return k_tlv_append(e, out, avail, 0); }

int k_tlv_raw_append(void *buf, int avail, uint16_t tag, const void *value, int length, int index)
{
    tlv e;
    int rc = k_tlv_set(&e, tag, value, length);
    if (rc != 0)
        return rc;
    rc = k_tlv_append(&e, buf, avail, index);
    /* Success returns the bytes taken up, by which a caller can advance index: 12 for a 5-byte
       value. */
    return rc != 0 ? rc : e.size;
}

int k_tlv_raw_put(void *out, int avail, uint16_t tag, const void *value, int length)
{
    return k_tlv_raw_append(out, avail, tag, value, length, 0);
}

/* Here bufsize counts from the start of buf, and index is subtracted. A zero length is accepted,
   unlike in k_tlv_set. After an error e may be partly filled. */
int k_tlv_raw_parse(tlv *e, const void *buf, int bufsize, int index)
{
    if (!e || !buf || index < 0)
        return TLV_ERR_ARG;
    int avail = index >= bufsize ? 0 : bufsize - index;
    /* index is added only when it lies inside the buffer, so no pointer beyond it is formed. */
    const unsigned char *p = (const unsigned char *)buf + (avail > 0 ? index : 0);
    if (avail < 2)
        return TLV_ERR_SHORT;
    e->tag = get16(p);
    if (avail < 4)
        return TLV_ERR_SHORT;
    e->length = get16(p + 2);
    int pad = padded(e->length);
    if (4 + pad > TLV_MAX_SIZE)
        return TLV_ERR_ARG;
    /* The padding must be present too: a 5-byte value needs 12 bytes. */
    if (avail - 4 < pad)
        return TLV_ERR_SHORT;
    /* Points into buf, which must therefore outlive e. */
    e->value = p + 4;
    e->size = (uint16_t)(4 + pad);
    return 0;
}

int k_tlv_parse(tlv *e, const void *buf, int avail) { return k_tlv_raw_parse(e, buf, avail, 0); }

KARST_ALIAS(tlv_init);
KARST_ALIAS(tlv_clear);
KARST_ALIAS(tlv_set);
KARST_ALIAS(tlv_set_string);
KARST_ALIAS(tlv_put);
KARST_ALIAS(tlv_append);
KARST_ALIAS(tlv_raw_put);
KARST_ALIAS(tlv_raw_append);
KARST_ALIAS(tlv_parse);
KARST_ALIAS(tlv_raw_parse);
