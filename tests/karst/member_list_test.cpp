// Member lists: what mfile_list_add takes and refuses, and that a stream
// opened from a list (mfopen_list, which adopts it) is byte for byte, seek
// for seek and failure for failure the stream mfopen makes of the same
// members.
#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using karst_test::make_item;
using karst_test::open_merged;
using karst_test::read_all;
using karst_test::TempDir;
using karst_test::write_file;

// The caller owns the returned list until mfopen_list adopts it; after that, closing the stream is
// the only release needed.
mfile_list *list_of(const std::vector<mfile_item> &items)
{
    mfile_list *l = mfile_list_create();
    // A refusal is reported with EXPECT because gtest's ASSERT macros return without a value,
    // which a function with a result can't do.
    for (const mfile_item &it : items)
        EXPECT_EQ(mfile_list_add(l, it.local_path, it.name, it.size, it.attr), 0) << it.name;
    return l;
}

// Members in two folders and by full path, empty ones, one missing file.
std::vector<mfile_item> sample(const TempDir &t, bool with_missing)
{
    std::mt19937 rnd(5);
    mkdir((t / "a").c_str(), 0755);
    mkdir((t / "b").c_str(), 0755);
    std::vector<mfile_item> items;
    for (int i = 0; i < 40; ++i) {
        // The i % 7 test wins over the folder split: m3 and m24 lie directly in the temporary
        // folder, m19 in a/ and m20 in b/.
        const std::string rel = std::string(i % 7 == 3 ? "" : i < 20 ? "a/" : "b/") + "m" + std::to_string(i);
        const size_t size = i % 5 == 0 ? 0 : rnd() % 6000;
        write_file(t / rel, std::string(size, char('a' + i % 26)));
        items.push_back(make_item(t / rel, "in/" + rel, size, 0100600 + i));
    }
    // Index 25 puts the absent file between m24 and m25, so its 10 planned bytes fail in
    // mid-stream with readable members on both sides.
    if (with_missing)
        items.insert(items.begin() + 25, make_item(t / "a/missing", "in/a/missing", 10));
    return items;
}

TEST(MemberList, StreamIsTheSameAsFromItems)
{
    TempDir t;
    for (size_t n : {size_t(0), size_t(1), size_t(40)}) {
        std::vector<mfile_item> items = sample(t, false);
        items.resize(n);
        mfile_list *l = list_of(items);
        EXPECT_EQ(mfile_list_count(l), n);
        EXPECT_EQ(mfile_list_size(l), mfile_get_size(items.data(), static_cast<uint32_t>(n)));
        for (uint32_t i = 0; i < n; ++i) {
            mfile_item got;
            ASSERT_EQ(mfile_list_get(l, i, &got), 0);
            // memcmp also covers the bytes after each string's terminator, so mfile_list_get has
            // to reproduce the whole item and not just its texts.
            EXPECT_EQ(std::memcmp(&got, &items[i], sizeof got), 0) << i;
        }
        mfile *a = open_merged(items);
        // The list has to be inspected before this call, which takes it over.
        mfile *b = mfopen_list(l);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        // Chunks of 3 split the 4-byte tag and length fields, while 1 MiB exceeds the whole stream
        // (at most 32 non-empty members of under 6000 bytes).
        for (size_t chunk : {size_t(3), size_t(4096), size_t(1) << 20}) {
            ASSERT_EQ(mfseek(a, 0), 0);
            ASSERT_EQ(mfseek(b, 0), 0);
            EXPECT_TRUE(read_all(a, chunk) == read_all(b, chunk)) << n << " members, chunk " << chunk;
        }
        mfclose(a);
        mfclose(b);
    }
}

TEST(MemberList, SeeksAndFailuresAreTheSameAsFromItems)
{
    TempDir t;
    const std::vector<mfile_item> items = sample(t, true);
    mfile *a = open_merged(items);
    mfile *b = mfopen_list(list_of(items));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const uint64_t size = mfile_get_size(items.data(), static_cast<uint32_t>(items.size()));
    std::mt19937 rnd(9);
    std::vector<char> ba(7000), bb(7000);
    for (int i = 0; i < 300; ++i) {
        // Offsets run from 0 to size + 9, so the end and positions past it can be drawn too.
        const uint64_t at = rnd() % (size + 10);
        const int sa = mfseek(a, at), sb = mfseek(b, at);
        ASSERT_EQ(sa, sb) << "seek " << at;
        const size_t want = 1 + rnd() % ba.size();
        // The read follows even a failed seek, so both handles must also agree on the state such a
        // seek leaves behind.
        const int ra = mfread(ba.data(), 1, want, a), rb = mfread(bb.data(), 1, want, b);
        ASSERT_EQ(ra, rb) << "read at " << at;
        // A result of -1 must not reach memcmp, where the cast would turn it into a huge length.
        if (ra > 0) {
            ASSERT_EQ(std::memcmp(ba.data(), bb.data(), static_cast<size_t>(ra)), 0) << "read at " << at;
        }
    }
    mfclose(a);
    mfclose(b);
}

TEST(MemberList, RefusalsLeaveTheListUnchanged)
{
    TempDir t;
    mfile_list *l = mfile_list_create();
    ASSERT_EQ(mfile_list_add(l, "/x/a", "a", 7, 0644), 0);
    // The size is 47 here: 8 for the stream header, 32 for the member's record and 7 of data. The
    // EOVERFLOW row leaves room for only 40 bytes beyond its own size, so the sum can't fit.
    const uint64_t size = mfile_list_size(l);
    const std::string name511(511, 'n'), name512(512, 'n');
    struct Case {
        const char *path, *name;
        uint64_t size;
        int err;
    } cases[] = {
        {nullptr, "a", 1, EINVAL},
        {"/x/b", nullptr, 1, EINVAL},
        {"/x/b", "", 1, EINVAL},
        {"/x/b", name512.c_str(), 1, ENAMETOOLONG},
        {name512.c_str(), "b", 1, ENAMETOOLONG},
        {"/x/b", "b", UINT64_MAX - 40, EOVERFLOW}, // the stream's length would not fit 64 bits
    };
    for (const Case &c : cases) {
        // Clearing errno keeps the previous row's code from passing for this one's.
        errno = 0;
        EXPECT_EQ(mfile_list_add(l, c.path, c.name, c.size, 0), -1) << (c.name ? c.name : "null");
        EXPECT_EQ(errno, c.err) << (c.name ? c.name : "null");
        EXPECT_EQ(mfile_list_count(l), 1u);
        EXPECT_EQ(mfile_list_size(l), size);
    }
    EXPECT_EQ(mfile_list_add(l, name511.c_str(), name511.c_str(), 1, 0), 0);
    // The ASSERT also ends the loop: after a refusal the count would stand still and never reach
    // the limit.
    while (mfile_list_count(l) < MFILE_MAX_MEMBERS)
        ASSERT_EQ(mfile_list_add(l, "/x/c", "c", 0, 0), 0);
    errno = 0;
    EXPECT_EQ(mfile_list_add(l, "/x/d", "d", 0, 0), -1);
    EXPECT_EQ(errno, E2BIG);
    mfile_item it;
    // Valid indexes end at count - 1, so the count itself is the first one refused.
    EXPECT_EQ(mfile_list_get(l, MFILE_MAX_MEMBERS, &it), -1);
    EXPECT_EQ(mfile_list_get(l, 0, nullptr), -1);
    EXPECT_EQ(mfile_list_get(nullptr, 0, &it), -1);
    // The full list still opens: 65535 is the count's largest value.
    mfile *f = mfopen_list(l);
    ASSERT_NE(f, nullptr);
    unsigned char head[8];
    ASSERT_EQ(mfread(head, 1, 8, f), 8);
    EXPECT_EQ(head[4] << 8 | head[5], MFILE_MAX_MEMBERS);
    mfclose(f);
}

TEST(MemberList, NullAndEmpty)
{
    EXPECT_EQ(mfopen_list(nullptr), nullptr);
    EXPECT_EQ(mfile_list_count(nullptr), 0u);
    // A null list has size 0, whereas an empty one already has the 8 bytes of its header.
    EXPECT_EQ(mfile_list_size(nullptr), 0u);
    mfile_list_free(nullptr);
    mfile_list *l = mfile_list_create();
    EXPECT_EQ(mfile_list_size(l), 8u);
    mfile *f = mfopen_list(l);
    ASSERT_NE(f, nullptr);
    // The explicit length is needed because the text starts with a zero byte and would otherwise
    // be empty.
    EXPECT_EQ(read_all(f, 100), std::string("\x00\x04\x00\x00\x00\x00\x00\x00", 8));
    mfclose(f);
}

} // namespace
