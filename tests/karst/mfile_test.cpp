// Merged-file stream: header bytes, reading and seeking, plain-file handles.
#include <gtest/gtest.h>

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

TEST(MergedStream, GoldenHeaderOfOneMember)
{
    TempDir tmp;
    // The file has grown since the container was planned: only 3 bytes count.
    write_file(tmp / "a.txt", "xyzEXTRA");
    std::vector<mfile_item> items = {make_item(tmp / "a.txt", "a.txt", 3, 0644)};
    // 47 is 8 for the stream header, 4 for the record head, 12 for the name, 12 for the size, 8
    // for the attribute and 3 of data.
    EXPECT_EQ(mfile_get_size(items.data(), 1), 47u);

    mfile *f = open_merged(items);
    ASSERT_NE(f, nullptr);
    const std::string stream = read_all(f, 4096);
    EXPECT_EQ(mfclose(f), 0);

    // Tags and lengths are big-endian, but the size and attribute values are little-endian: 0644
    // is 0x1a4, stored as a4 01. The name's length is 5 without its padding, while the record's
    // length of 32 includes the padding (12 + 12 + 8) but not its own 4-byte head.
    const unsigned char want[] = {
        0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,                   // format, count
        0x00, 0x01, 0x00, 0x20,                                           // record tag 1, length 32
        0x00, 0x02, 0x00, 0x05, 'a', '.', 't', 'x', 't', 0x00, 0x00, 0x00, // name, padded
        0x00, 0x03, 0x00, 0x08, 0x03, 0, 0, 0, 0, 0, 0, 0,                 // size 3, little-endian
        0x00, 0x04, 0x00, 0x04, 0xa4, 0x01, 0x00, 0x00,                   // attribute 0644
        'x', 'y', 'z'};
    ASSERT_EQ(stream.size(), sizeof want);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(want), sizeof want), stream);
}

TEST(MergedStream, SizesInAdvance)
{
    // Null items with a non-zero count give 0, which no container can have, since even an empty
    // one takes 8 bytes.
    EXPECT_EQ(mfile_get_size(nullptr, 3), 0u);
    // The size comes from the descriptor alone; nothing is created at this path.
    mfile_item one = make_item("/nowhere", "abcd", 10);
    EXPECT_EQ(mfile_get_size(&one, 0), 8u);
    // The 28 bytes are the record head (4), the name's head (4), the size field (12) and the
    // attribute field (8). A name of 4 bytes needs no padding and gets no terminator.
    EXPECT_EQ(mfile_get_size(&one, 1), 8u + 28 + 4 + 10);

    // An empty container is its 8-byte header alone.
    std::vector<mfile_item> none;
    mfile *f = open_merged(none);
    ASSERT_NE(f, nullptr);
    // Chunks of 3 make the header arrive as 3, 3 and 2 bytes, so a read has to resume in the
    // middle of it.
    EXPECT_EQ(read_all(f, 3), std::string("\0\4\0\0\0\0\0\0", 8));
    mfclose(f);
}

// Members A (5), E (empty), B (3), F (empty), C (4); every boundary of
// the stream is a row.
TEST(MergedStream, SeekAndReadAtEveryBoundary)
{
    TempDir tmp;
    write_file(tmp / "A", "AAAAA");
    write_file(tmp / "E", "");
    write_file(tmp / "B", "BBB");
    write_file(tmp / "F", "");
    write_file(tmp / "C", "CCCC");
    std::vector<mfile_item> items = {make_item(tmp / "A", "A", 5), make_item(tmp / "E", "E", 0),
                                     make_item(tmp / "B", "B", 3), make_item(tmp / "F", "dir/F", 0),
                                     make_item(tmp / "C", "C", 4)};
    mfile *f = open_merged(items);
    ASSERT_NE(f, nullptr);
    const std::string whole = read_all(f, 1 << 20);
    const uint64_t total = mfile_get_size(items.data(), 5);
    ASSERT_EQ(whole.size(), total);
    // The data takes 5 + 0 + 3 + 0 + 4 = 12 bytes, so h is the length of all headers together.
    // They come first, and the members' data follows without gaps: h is 172 and total is 184.
    const uint64_t h = total - 12;
    EXPECT_EQ(whole.substr(h), "AAAAABBBCCCC");

    // The want field is the number of bytes asked for, not the result; rows near the end get
    // fewer.
    struct Row {
        const char *what;
        uint64_t offset;
        int want;
    };
    // Two rows traced: 4 bytes from h + 3 give "AABB", stepping over the empty E, and 100 bytes
    // from h + 8 give just the "CCCC" that is left.
    const std::vector<Row> rows = {
        {"stream start", 0, 10},
        {"inside the header, into the first member", h / 2, static_cast<int>(h)},
        {"last header byte", h - 1, 3},
        {"first member start", h, 2},
        {"inside the first member, across empty E into B", h + 3, 4},
        {"first member end = E = B start", h + 5, 3},
        {"B end = F = C start", h + 8, 100},
        {"last byte", total - 1, 10},
        {"stream end", total, 10},
        {"past the end", total + 1000, 10},
        {"whole stream in one read", 0, 1 << 20},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Seeking past the end succeeds as well; the read after it then returns 0.
        ASSERT_EQ(mfseek(f, r.offset), 0);
        std::string buf(static_cast<size_t>(r.want), '\0');
        int n = mfread(&buf[0], 1, static_cast<size_t>(r.want), f);
        // The offset is clamped because substr throws for a start beyond the text, while a start
        // equal to its length gives an empty string.
        uint64_t from = r.offset < total ? r.offset : total;
        std::string expect = whole.substr(from, static_cast<size_t>(r.want));
        ASSERT_EQ(n, static_cast<int>(expect.size()));
        EXPECT_EQ(buf.substr(0, static_cast<size_t>(n)), expect);
        // The next read continues right after.
        char next[4];
        // After the row that reads 4 bytes at h + 3, this one starts at h + 7 and gets "BCCC", so
        // the position must move on by exactly n.
        int m = mfread(next, 1, sizeof next, f);
        EXPECT_EQ(std::string(next, m > 0 ? static_cast<size_t>(m) : 0),
                  whole.substr(std::min<uint64_t>(from + static_cast<uint64_t>(n), total), 4));
    }
    // Item size times count, and reads of nothing.
    ASSERT_EQ(mfseek(f, h), 0);
    char two[8];
    // The result counts bytes and not items, unlike fread, which would return 4 here.
    EXPECT_EQ(mfread(two, 2, 4, f), 8);
    EXPECT_EQ(std::string(two, 8), "AAAAABBB");
    EXPECT_EQ(mfread(two, 0, 4, f), 0);
    // The product doesn't fit the int result. The request is refused even though only 4 bytes of
    // the stream remain, so it is judged by what was asked and not by what is left.
    EXPECT_EQ(mfread(two, (size_t)1 << 16, (size_t)1 << 15, f), -1); // 2^31 bytes
    EXPECT_EQ(mfclose(f), 0);
}

TEST(MergedStream, MissingOrShrunkMembersFailInsteadOfEndingTheStream)
{
    TempDir tmp;
    write_file(tmp / "A", "AAAAA");
    write_file(tmp / "B", "BBB");
    write_file(tmp / "S", "SS"); // planned as 6 bytes
    {
        // An empty member whose file is gone.
        std::vector<mfile_item> items = {make_item(tmp / "A", "A", 5), make_item(tmp / "gone", "G", 0),
                                         make_item(tmp / "B", "B", 3)};
        const uint64_t h = mfile_get_size(items.data(), 3) - 8;
        mfile *f = open_merged(items);
        ASSERT_NE(f, nullptr);
        std::vector<char> buf(4096);
        // Bytes gathered before the failure are delivered first: all headers and A's 5 bytes. The
        // error is reported by the next call and stays until a seek.
        EXPECT_EQ(mfread(buf.data(), 1, buf.size(), f), static_cast<int>(h + 5)); // what it gathered
        EXPECT_EQ(mfread(buf.data(), 1, buf.size(), f), -1);
        EXPECT_EQ(mfread(buf.data(), 1, buf.size(), f), -1);
        // Seeking to B's start also meets G first; inside B works.
        ASSERT_EQ(mfseek(f, h + 5), 0);
        EXPECT_EQ(mfread(buf.data(), 1, buf.size(), f), -1);
        // Offset h + 5 is the end of A, the place of the empty G and the start of B all at once;
        // one byte further on, G is no longer in the way.
        ASSERT_EQ(mfseek(f, h + 6), 0);
        EXPECT_EQ(mfread(buf.data(), 1, buf.size(), f), 2);
        mfclose(f);
    }
    {
        std::vector<mfile_item> items = {make_item(tmp / "S", "S", 6), make_item(tmp / "B", "B", 3)};
        const uint64_t h = mfile_get_size(items.data(), 2) - 9;
        mfile *f = open_merged(items);
        ASSERT_NE(f, nullptr);
        std::vector<char> buf(4096);
        // Of S's 6 planned bytes the file supplies 2, so the read stops at h + 2.
        EXPECT_EQ(mfread(buf.data(), 1, buf.size(), f), static_cast<int>(h + 2));
        EXPECT_EQ(mfread(buf.data(), 1, buf.size(), f), -1) << "a shrunk member is not the stream's end";
        // The handle stays usable at another offset.
        ASSERT_EQ(mfseek(f, h + 6), 0);
        EXPECT_EQ(mfread(buf.data(), 1, buf.size(), f), 3);
        EXPECT_EQ(std::string(buf.data(), 3), "BBB");
        mfclose(f);
    }
    {
        // A missing non-empty member: the seek into it fails, others work.
        std::vector<mfile_item> items = {make_item(tmp / "A", "A", 5), make_item(tmp / "gone", "G", 4)};
        const uint64_t h = mfile_get_size(items.data(), 2) - 9;
        mfile *f = open_merged(items);
        ASSERT_NE(f, nullptr);
        // The offset is 1 byte into the absent file, so the failure shows at the seek and not
        // first at the read. The next seek, into A, makes the handle usable again.
        EXPECT_EQ(mfseek(f, h + 6), -1);
        EXPECT_EQ(mfseek(f, h + 1), 0);
        char buf[16];
        EXPECT_EQ(mfread(buf, 1, sizeof buf, f), 4);
        EXPECT_EQ(mfread(buf, 1, sizeof buf, f), -1);
        mfclose(f);
    }
}

TEST(MergedStream, OpenRefusesImpossibleDescriptors)
{
    TempDir tmp;
    mfile_info info;
    std::memset(&info, 0, sizeof info);
    EXPECT_EQ(mfopen(nullptr, "rb"), nullptr);
    EXPECT_EQ(mfopen(&info, nullptr), nullptr);

    std::vector<mfile_item> items = {make_item(tmp / "x", "", 1)};
    EXPECT_EQ(open_merged(items), nullptr) << "empty name";
    // Filling the whole array leaves no terminator, so the name has no end within its 512 bytes.
    std::memset(items[0].name, 'n', sizeof items[0].name);
    EXPECT_EQ(open_merged(items), nullptr) << "512-byte name would be cut";

    // The header keeps the count in 16 bits, where 65536 would become 0.
    std::vector<mfile_item> many(65536, make_item(tmp / "x", "x", 0));
    EXPECT_EQ(open_merged(many), nullptr);
    many.pop_back();
    // The file x is never created, so opening doesn't depend on the members' files being there.
    mfile *f = open_merged(many);
    ASSERT_NE(f, nullptr) << "65535 members fit";
    mfclose(f);

    info.count = 2;
    info.items = nullptr;
    EXPECT_EQ(mfopen(&info, "rb"), nullptr);
    EXPECT_EQ(mfclose(nullptr), -1);
}

TEST(MergedStream, PlainAndUnknownHandles)
{
    TempDir tmp;
    mfile_info info;
    std::memset(&info, 0, sizeof info);
    info.type = MFILE_TYPE_PLAIN;
    std::snprintf(info.path, sizeof info.path, "%s", (tmp / "missing/p").c_str());
    EXPECT_EQ(mfopen(&info, "rb"), nullptr);

    std::snprintf(info.path, sizeof info.path, "%s", (tmp / "p.bin").c_str());
    mfile *f = mfopen(&info, "wb+");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(mfwrite("hello", 1, 5, f), 5);
    // Two items of size 1 or one of size 2 make no difference: the result is the number of bytes.
    EXPECT_EQ(mfwrite("!!", 2, 1, f), 2);
    // Writing at offset 1 replaces the 'e' and leaves the other 6 bytes as they were.
    EXPECT_EQ(mfseek(f, 1), 0);
    EXPECT_EQ(mfwrite("E", 1, 1, f), 1);
    char buf[8];
    EXPECT_EQ(mfread(buf, 1, sizeof buf, f), 0) << "plain files are not read through mfread";
    EXPECT_EQ(mfclose(f), 0);
    EXPECT_EQ(karst_test::read_file(tmp / "p.bin"), "hEllo!!");

    std::vector<mfile_item> none;
    f = open_merged(none);
    EXPECT_EQ(mfwrite("x", 1, 1, f), -1);
    mfclose(f);

    info.type = 7;
    f = mfopen(&info, "rb");
    // An unknown type still yields a handle, on which reads return 0 while seeks and writes fail.
    // It has to be closed like the others.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(mfread(buf, 1, sizeof buf, f), 0);
    EXPECT_EQ(mfseek(f, 0), -1);
    EXPECT_EQ(mfwrite("x", 1, 1, f), -1);
    mfclose(f);
    // Reading from a null handle gives -1, unlike the 0 of a handle whose type mfread doesn't
    // serve.
    EXPECT_EQ(mfread(buf, 1, 1, nullptr), -1);
    EXPECT_EQ(mfseek(nullptr, 0), -1);
    EXPECT_EQ(mfwrite("x", 1, 1, nullptr), -1);
}

} // namespace
