// Merged stream read ahead on worker threads: containers large enough to
// use it give the same bytes in the same order, seek anywhere, and fail at
// the same member and in the same way as a reader that opens each member
// itself. Built twice: the workers hand batches of members to the kernel
// where it takes them (io_uring), and read member by member in the build
// without that.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

#ifdef KARST_NO_IO_URING
#define MergedReadAhead MergedReadAheadOneByOne
#endif

namespace {

using karst_test::AsNobody;
using karst_test::make_item;
using karst_test::open_merged;
using karst_test::read_all;
using karst_test::TempDir;
using karst_test::write_file;

// A tree of members in a few folders plus some by full path, with empty,
// small, large (kept out of the read-ahead window) and grown files; more
// bytes in total than the window holds, so its buffer wraps many times.
struct Tree {
    TempDir tmp;
    std::vector<mfile_item> items;
    std::vector<std::string> contents;  // each member's planned bytes
    std::string body;                   // the stream after its header

    explicit Tree(int count)
    {
        std::mt19937 rnd(7);
        for (int d = 0; d < 4; ++d)
            mkdir((tmp / ("d" + std::to_string(d))).c_str(), 0755);
        for (int i = 0; i < count; ++i) {
            static const size_t sizes[] = {0, 1, 100, 4096, 4096, 4096, 20000, 70000, 300000};
            const size_t size = sizes[rnd() % (sizeof sizes / sizeof sizes[0])];
            std::string data(size, '\0');
            for (char &c : data)
                c = static_cast<char>('a' + rnd() % 26);
            const std::string rel = (i % 9 == 4 ? "" : "d" + std::to_string(i / 40 % 4) + "/") + "m" + std::to_string(i);
            // Every 13th file has grown since it was planned: only `size` bytes count.
            write_file(tmp / rel, i % 13 == 0 ? data + "GROWN" : data);
            items.push_back(make_item(tmp / rel, rel, size));
            contents.push_back(data);
            body += data;
        }
    }
    uint64_t header() const { return mfile_get_size(items.data(), static_cast<uint32_t>(items.size())) - body.size(); }
    uint64_t start_of(size_t member) const
    {
        uint64_t at = header();
        for (size_t i = 0; i < member; ++i)
            at += contents[i].size();
        return at;
    }
};

TEST(MergedReadAhead, SameBytesInOrderForEveryReadSize)
{
    Tree tree(400);
    ASSERT_GT(tree.body.size(), 8u << 20);
    for (size_t chunk : {size_t(777), size_t(4096), size_t(1) << 20}) {
        mfile *f = open_merged(tree.items);
        ASSERT_NE(f, nullptr);
        const std::string stream = read_all(f, chunk);
        mfclose(f);
        ASSERT_EQ(stream.size(), tree.header() + tree.body.size()) << "chunk " << chunk;
        EXPECT_TRUE(stream.compare(tree.header(), std::string::npos, tree.body) == 0) << "chunk " << chunk;
    }
}

TEST(MergedReadAhead, SeeksAnywhereReadTheSameBytes)
{
    Tree tree(200);
    mfile *f = open_merged(tree.items);
    ASSERT_NE(f, nullptr);
    const uint64_t h = tree.header();
    const uint64_t total = h + tree.body.size();
    std::mt19937_64 rnd(11);
    std::vector<char> buf(200000);
    for (int round = 0; round < 300; ++round) {
        // Mostly short hops forward and back, sometimes far.
        const uint64_t at = h + rnd() % tree.body.size();
        const size_t want = 1 + rnd() % buf.size();
        ASSERT_EQ(mfseek(f, at), 0);
        size_t got = 0;
        while (got < want && at + got < total) {
            const int n = mfread(buf.data() + got, 1, want - got, f);
            ASSERT_GT(n, 0) << "at " << at;
            got += static_cast<size_t>(n);
        }
        ASSERT_EQ(std::string(buf.data(), got), tree.body.substr(at - h, got)) << "round " << round;
    }
    mfclose(f);
}

// Breaks member `bad` after planning; the stream must give every byte
// before the fault, then fail (again on a retry), and go on once the file
// is whole again.
TEST(MergedReadAhead, FailsAtTheBrokenMemberAndRecoversLikeADirectRead)
{
    struct Case {
        const char *what;
        bool empty;  // the broken member is an empty one
        void (*breakIt)(const std::string &path);
        size_t keptBytes;  // bytes of the broken member read before the fault
    };
    const Case cases[] = {
        {"missing", false, [](const std::string &p) { unlink(p.c_str()); }, 0},
        {"missing and empty", true, [](const std::string &p) { unlink(p.c_str()); }, 0},
        {"shrunk", false, [](const std::string &p) { EXPECT_EQ(truncate(p.c_str(), 10), 0); }, 10},
        {"a folder now", false,
         [](const std::string &p) {
             unlink(p.c_str());
             mkdir(p.c_str(), 0755);
         },
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Tree tree(150);
        size_t bad = 90;
        while ((tree.contents[bad].size() == 0) != c.empty || (!c.empty && tree.contents[bad].size() < 100))
            ++bad;
        const std::string path = tree.items[bad].local_path;
        c.breakIt(path);
        mfile *f = open_merged(tree.items);
        ASSERT_NE(f, nullptr);
        const uint64_t stop = tree.start_of(bad) + c.keptBytes;
        std::string got;
        std::vector<char> buf(64 << 10);
        int n;
        while ((n = mfread(buf.data(), 1, buf.size(), f)) > 0)
            got.append(buf.data(), static_cast<size_t>(n));
        EXPECT_EQ(n, -1);
        ASSERT_EQ(got.size(), stop);
        EXPECT_TRUE(got.compare(tree.header(), std::string::npos, tree.body, 0, stop - tree.header()) == 0);
        EXPECT_EQ(mfread(buf.data(), 1, buf.size(), f), -1) << "a retry meets the same fault";

        // Whole again: the stream goes on from where it stopped.
        rmdir(path.c_str());
        write_file(path, tree.contents[bad]);
        ASSERT_EQ(mfseek(f, tree.start_of(bad)), 0);
        std::string rest;
        while ((n = mfread(buf.data(), 1, buf.size(), f)) > 0)
            rest.append(buf.data(), static_cast<size_t>(n));
        EXPECT_EQ(n, 0);
        EXPECT_TRUE(rest == tree.body.substr(tree.start_of(bad) - tree.header()));
        mfclose(f);
    }
}

TEST(MergedReadAhead, FilesOfAnotherUserAreReadAsWell)
{
    // Not the owner: opening without the access-time update is refused,
    // and every member is opened again the ordinary way.
    Tree tree(120);
    ASSERT_EQ(chmod(tree.tmp.path().c_str(), 0755), 0);
    std::string stream;
    {
        AsNobody nobody;
        if (!nobody.checks_permissions())
            GTEST_SKIP() << "cannot read as another user here";
        mfile *f = open_merged(tree.items);
        ASSERT_NE(f, nullptr);
        stream = read_all(f, 70000);
        mfclose(f);
    }
    ASSERT_EQ(stream.size(), tree.header() + tree.body.size());
    EXPECT_TRUE(stream.compare(tree.header(), std::string::npos, tree.body) == 0);
}

TEST(MergedReadAhead, CloseMidStreamAndManyStreamsAtOnce)
{
    Tree tree(300);
    // Closed while the workers are still reading ahead.
    for (int i = 0; i < 20; ++i) {
        mfile *f = open_merged(tree.items);
        ASSERT_NE(f, nullptr);
        std::vector<char> buf(5000 + 3000 * i);
        ASSERT_GT(mfread(buf.data(), 1, buf.size(), f), 0);
        EXPECT_EQ(mfclose(f), 0);
    }
    // Four readers, each with its own stream and workers.
    std::vector<std::string> streams(4);
    std::vector<std::thread> readers;
    for (auto &s : streams)
        readers.emplace_back([&tree, &s] {
            mfile *f = open_merged(tree.items);
            if (f) {
                s = read_all(f, 50000);
                mfclose(f);
            }
        });
    for (auto &r : readers)
        r.join();
    for (const auto &s : streams) {
        ASSERT_EQ(s.size(), tree.header() + tree.body.size());
        EXPECT_TRUE(s.compare(tree.header(), std::string::npos, tree.body) == 0);
    }
}

}  // namespace
