// TLV codec: wire form, size rules and too-short buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "karst.h"

namespace {

using Bytes = std::vector<unsigned char>;

// One row of the writer table. Only as many buffer bytes are compared as `written` holds, so extra
// 0xee entries at its end check that nothing was stored there.
struct PutCase {
    const char *what;
    uint16_t tag;
    std::string value;
    int avail;          // bytes offered to the writer
    int result;         // tlv_raw_put result: element size or error
    Bytes written;      // expected buffer start (0xee = untouched)
};

// An element is a 2-byte tag and a 2-byte length, both high byte first, then the value, with the
// total rounded up to a multiple of 4. "hello" gives 4 + 5 = 9, rounded to 12, so 11 bytes offered
// are too few. Padding counts in the result but is not written: the "A" row still shows 0xee after
// its value.
TEST(Tlv, RawPutTable)
{
    const std::string big(65535, 'x');
    const std::vector<PutCase> cases = {
        {"1-byte value pads to 8", 7, "A", 8, 8, {0, 7, 0, 1, 'A', 0xee, 0xee, 0xee}},
        {"4-byte value needs no padding", 0x0102, "abcd", 8, 8, {1, 2, 0, 4, 'a', 'b', 'c', 'd'}},
        {"8-byte value", 3, "01234567", 12, 12, {0, 3, 0, 8, '0', '1', '2', '3', '4', '5', '6', '7'}},
        {"exactly size bytes available", 2, "hello", 12, 12, {0, 2, 0, 5, 'h', 'e', 'l', 'l', 'o', 0xee}},
        {"one byte short", 2, "hello", 11, TLV_ERR_SHORT, {0xee, 0xee, 0xee, 0xee}},
        {"no room at all", 2, "a", 0, TLV_ERR_SHORT, {0xee}},
        {"empty value refused", 2, "", 64, TLV_ERR_ARG, {0xee}},
        {"65535-byte value refused", 2, big, 70000, TLV_ERR_ARG, {0xee, 0xee, 0xee, 0xee}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The buffer is as large as the biggest `avail` in the table and starts as 0xee
        // throughout, so a refused call that stored even a tag would be noticed.
        std::vector<unsigned char> buf(70000, 0xee);
        int rc = tlv_raw_put(buf.data(), c.avail, c.tag, c.value.data(), static_cast<int>(c.value.size()));
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(c.written.size())), c.written);
    }
}

TEST(Tlv, LargestValueThatFits)
{
    // 65528 value bytes make a 65532-byte element; 65532 would need 65536.
    std::vector<unsigned char> value(65528, 'v'), buf(65600, 0);
    EXPECT_EQ(tlv_raw_put(buf.data(), 65600, 9, value.data(), 65528), 65532);
    tlv e;
    tlv_init(&e);
    // One byte more gives 4 + 65529 = 65533, rounded to 65536, which a 16-bit size cannot hold.
    // The refused set leaves the size at the 0 given by tlv_init.
    EXPECT_EQ(tlv_set(&e, 9, value.data(), 65529), TLV_ERR_ARG);
    EXPECT_EQ(e.size, 0);
}

TEST(Tlv, AppendWalksAnIndex)
{
    unsigned char buf[32];
    std::memset(buf, 0, sizeof buf);
    int at = 0;
    uint32_t num = 0x01020304;
    // The return value is the size of the new element, not the next index, so the caller adds it
    // to `at`. Both elements take 8 bytes (6 rounded up, then 8 exactly), leaving `at` at 16. The
    // 17-byte value then needs 24 bytes where 16 remain.
    int rc = tlv_raw_append(buf, sizeof buf - at, 1, "ab", 2, at);
    ASSERT_EQ(rc, 8);
    at += rc;
    rc = tlv_raw_append(buf, static_cast<int>(sizeof buf) - at, 2, &num, 4, at);
    ASSERT_EQ(rc, 8);
    at += rc;
    EXPECT_EQ(tlv_raw_append(buf, static_cast<int>(sizeof buf) - at, 3, "0123456789abcdefX", 17, at),
              TLV_ERR_SHORT);
    EXPECT_EQ(tlv_raw_append(buf, 16, 3, "x", 1, -1), TLV_ERR_ARG);

    tlv e;
    tlv_init(&e);
    ASSERT_EQ(tlv_raw_parse(&e, buf, at, 0), 0);
    EXPECT_EQ(e.tag, 1);
    EXPECT_EQ(e.length, 2);
    EXPECT_EQ(e.size, 8);
    EXPECT_EQ(std::memcmp(e.value, "ab", 2), 0);
    // Parsing returns 0 rather than a size, so the walk moves on by e.size, which includes the
    // padding.
    ASSERT_EQ(tlv_raw_parse(&e, buf, at, e.size), 0);
    EXPECT_EQ(e.tag, 2);
    EXPECT_EQ(e.value, buf + 12); // points into the buffer, no copy
    uint32_t back;
    std::memcpy(&back, e.value, 4);
    EXPECT_EQ(back, num); // value bytes keep the caller's byte order
}

struct ParseCase {
    const char *what;
    Bytes buf;
    int index;
    int result;
    uint16_t tag;    // expected after the call
    uint16_t length; // expected after the call
    uint16_t size;   // expected after the call (0xffff: left as it was)
};

// A failed parse keeps what it could read: the tag needs 2 bytes, the length 4, and the size is
// set only on success. Length 0xfffd would make 65533 + 4 = 65537, too large for the size field,
// and is refused as an argument error even though the value bytes are absent too. An empty value
// parses with size 4, although the writer refuses to make one.
TEST(Tlv, ParseTable)
{
    const std::vector<ParseCase> cases = {
        {"whole padded element", {0, 5, 0, 1, 'z', 0, 0, 0}, 0, 0, 5, 1, 8},
        {"padding missing", {0, 5, 0, 1, 'z'}, 0, TLV_ERR_SHORT, 5, 1, 0xffff},
        {"three bytes keep the tag", {0x12, 0x34, 0}, 0, TLV_ERR_SHORT, 0x1234, 0xaaaa, 0xffff},
        {"one byte", {0x12}, 0, TLV_ERR_SHORT, 0xaaaa, 0xaaaa, 0xffff},
        {"index past the end", {0, 5, 0, 1, 'z', 0, 0, 0}, 9, TLV_ERR_SHORT, 0xaaaa, 0xaaaa, 0xffff},
        {"index at a later element", {0, 5, 0, 1, 'z', 0, 0, 0, 0, 6, 0, 0}, 8, 0, 6, 0, 4},
        {"length too large for 16-bit size", {0, 1, 0xff, 0xfd}, 0, TLV_ERR_ARG, 1, 0xfffd, 0xffff},
        {"negative index", {0, 5, 0, 1, 'z', 0, 0, 0}, -1, TLV_ERR_ARG, 0xaaaa, 0xaaaa, 0xffff},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tlv e;
        // These marker values differ from what the rows put in the buffers, so a field still
        // holding its marker was not touched by the call.
        e.tag = 0xaaaa;
        e.length = 0xaaaa;
        e.size = 0xffff;
        e.value = nullptr;
        EXPECT_EQ(tlv_raw_parse(&e, c.buf.data(), static_cast<int>(c.buf.size()), c.index), c.result);
        EXPECT_EQ(e.tag, c.tag);
        EXPECT_EQ(e.length, c.length);
        EXPECT_EQ(e.size, c.size);
    }
    tlv e;
    EXPECT_EQ(tlv_parse(nullptr, "abcd", 4), TLV_ERR_ARG);
    EXPECT_EQ(tlv_parse(&e, nullptr, 4), TLV_ERR_ARG);
}

TEST(Tlv, SetStringAndPutChecks)
{
    tlv e;
    tlv_init(&e);
    EXPECT_EQ(tlv_set_string(&e, 1, ""), TLV_ERR_ARG);
    EXPECT_EQ(tlv_set_string(&e, 1, nullptr), TLV_ERR_ARG);
    ASSERT_EQ(tlv_set_string(&e, 1, "hello"), 0);
    EXPECT_EQ(e.length, 5);
    EXPECT_EQ(e.size, 12);

    unsigned char buf[16];
    EXPECT_EQ(tlv_put(&e, buf, 11), TLV_ERR_SHORT);
    EXPECT_EQ(tlv_put(&e, nullptr, 16), TLV_ERR_ARG);
    // Index 4 plus 12 bytes ends exactly at the 16-byte buffer's end. Unlike tlv_raw_append,
    // success here is 0, not the element size. The comparison below stops after 9 bytes and so
    // leaves out the 3 padding bytes.
    EXPECT_EQ(tlv_append(&e, buf, 12, 4), 0); // avail is the space after index
    EXPECT_EQ(std::memcmp(buf + 4, "\0\1\0\5hello", 9), 0);

    tlv_clear(&e);
    EXPECT_EQ(e.size, 0);
    EXPECT_EQ(tlv_put(&e, buf, 16), TLV_ERR_ARG); // not set
    tlv_init(nullptr);                           // ignored
}

} // namespace
