// Unpacking stored containers: round trip, incremental unpack, refused
// names, cancel flag and the thread-pool task body.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

using karst_test::exists;
using karst_test::make_item;
using karst_test::open_merged;
using karst_test::read_all;
using karst_test::read_file;
using karst_test::store_container;
using karst_test::TempDir;
using karst_test::write_file;

// A generated tree: folders of varied depth, sizes around the copy chunk.
std::map<std::string, std::string> make_tree(const std::string &root, int files)
{
    // The fixed seed gives the same contents on each run, so a failure can be repeated.
    std::mt19937 rng(42);
    const size_t sizes[] = {0, 1, 3, 991, 992, 993, 1984, 4096, 7000};
    std::map<std::string, std::string> tree;
    for (int i = 0; i < files; ++i) {
        std::string rel = "d" + std::to_string(i % 7) + "/s" + std::to_string(i % 3);
        if (i % 5 == 0)
            rel += "/deep/er";
        rel += "/f" + std::to_string(i) + (i % 2 ? ".txt" : "");
        // The 9 sizes and the 4 small additions have no common factor, so 36 files in a row cover
        // each pairing once. File 13, for example, gets 992 + 1 = 993 bytes.
        std::string data(sizes[i % 9] + (i % 4), '\0');
        for (auto &c : data)
            c = static_cast<char>(rng());
        tree[rel] = data;
    }
    for (const auto &[rel, data] : tree) {
        std::string full = root + "/" + rel;
        char folder[512];
        // write_file does not create folders, so the folder part of the path is cut out and made
        // first. Even the root is missing at the start, so folder_touch has to create several
        // levels, and later calls must accept folders that are already there.
        file_path(full.c_str(), folder, sizeof folder);
        if (folder_touch(folder, 0755) != 0)
            throw std::runtime_error("folder_touch failed");
        write_file(full, data);
    }
    return tree;
}

std::vector<mfile_item> items_of(const std::string &root, const std::map<std::string, std::string> &tree)
{
    // Members follow the map's sorted order, not the order in which the files were generated. The
    // header and the body of the container both depend on this order.
    std::vector<mfile_item> items;
    for (const auto &[rel, data] : tree)
        items.push_back(make_item(root + "/" + rel, rel, data.size()));
    return items;
}

TEST(Unzip, RoundTripOfAGeneratedTree)
{
    TempDir tmp;
    const auto tree = make_tree(tmp / "src", 240);
    const auto items = items_of(tmp / "src", tree);
    const std::string stream = store_container(items, tmp / "box.mrg");
    ASSERT_EQ(stream.size(), mfile_get_size(items.data(), static_cast<uint32_t>(items.size())));

    // Odd read sizes give the same stream.
    mfile *f = open_merged(items);
    ASSERT_NE(f, nullptr);
    // store_container read the same members in chunks of 1000 bytes; chunks of 7 split header
    // fields and member borders at other places and must not change a byte.
    EXPECT_EQ(read_all(f, 7), stream);
    mfclose(f);

    // A trailing '/' on the destination is dropped, a leading one on names kept inside.
    const std::string dest = tmp / "dest";
    ASSERT_EQ(mfile_unzip((tmp / "box.mrg").c_str(), static_cast<int64_t>(stream.size()), (dest + "/").c_str()),
              0);
    for (const auto &[rel, data] : tree) {
        ASSERT_TRUE(exists(dest + "/" + rel)) << rel;
        ASSERT_EQ(read_file(dest + "/" + rel), data) << rel;
    }
}

TEST(Unzip, IncrementalWithGrowingAvailableBytes)
{
    TempDir tmp;
    write_file(tmp / "one", std::string(3000, '1'));
    write_file(tmp / "two", std::string(2500, '2'));
    write_file(tmp / "three", "333");
    std::vector<mfile_item> items = {make_item(tmp / "one", "one", 3000),
                                     make_item(tmp / "two", "sub/two", 2500),
                                     make_item(tmp / "three", "/sub/three", 3)};
    const std::string box = tmp / "box.mrg";
    const std::string stream = store_container(items, box);
    const int64_t total = static_cast<int64_t>(stream.size());
    // The three bodies take 3000 + 2500 + 3 = 5503 bytes, so what remains is the header. With one
    // header byte missing, the first call below must fail before it creates a file.
    const int64_t h = total - 5503;
    const std::string dest = tmp / "out";

    EXPECT_EQ(mfile_unzip(box.c_str(), h - 1, dest.c_str()), -1);
    EXPECT_FALSE(exists(dest + "/one"));

    uint64_t size = 0;
    // The body grows by 700 bytes per call up to 4900, and each call continues from the files the
    // last one left. At 2800 only the first member is partly there; at 3500 it is complete and the
    // second has 500 bytes. The third is first reached by the full call after the loop. An
    // unfinished unpack returns -1 but keeps its partial files.
    for (int64_t avail = h; avail < total; avail += 700) {
        SCOPED_TRACE("available " + std::to_string(avail));
        ASSERT_EQ(mfile_unzip(box.c_str(), avail, dest.c_str()), -1);
        // Never more than the available bytes are used.
        int64_t body = avail - h;
        // This also holds at body size 0: once the header is complete, the first file exists,
        // though empty.
        ASSERT_EQ(file_size((dest + "/one").c_str(), &size), 0);
        EXPECT_EQ(size, static_cast<uint64_t>(std::min<int64_t>(body, 3000)));
        if (body > 3000) {
            ASSERT_EQ(file_size((dest + "/sub/two").c_str(), &size), 0);
            EXPECT_EQ(size, static_cast<uint64_t>(std::min<int64_t>(body - 3000, 2500)));
        }
    }
    // The complete first member is skipped, not rewritten.
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    // The old time works as a marker: any write to the file would move it to the present, which
    // comparing contents alone could not show.
    ASSERT_EQ(utimensat(AT_FDCWD, (dest + "/one").c_str(), old, 0), 0);
    ASSERT_EQ(mfile_unzip(box.c_str(), total, dest.c_str()), 0);
    EXPECT_EQ(read_file(dest + "/one"), std::string(3000, '1'));
    EXPECT_EQ(read_file(dest + "/sub/two"), std::string(2500, '2'));
    EXPECT_EQ(read_file(dest + "/sub/three"), "333");
    int64_t mtime = 0;
    ASSERT_EQ(file_lasttime_write((dest + "/one").c_str(), &mtime), 0);
    EXPECT_EQ(mtime, 1000000000);

    // A second unpack of the complete container touches no file.
    for (const char *rel : {"/sub/two", "/sub/three"})
        ASSERT_EQ(utimensat(AT_FDCWD, (dest + rel).c_str(), old, 0), 0);
    ASSERT_EQ(mfile_unzip(box.c_str(), total, dest.c_str()), 0);
    for (const char *rel : {"/one", "/sub/two", "/sub/three"}) {
        ASSERT_EQ(file_lasttime_write((dest + rel).c_str(), &mtime), 0);
        EXPECT_EQ(mtime, 1000000000) << rel;
    }
}

TEST(Unzip, ContainerOfEmptyMembersNeedsOnlyItsHeader)
{
    TempDir tmp;
    write_file(tmp / "e", "");
    std::vector<mfile_item> items = {make_item(tmp / "e", "e1", 0), make_item(tmp / "e", "x/e2", 0)};
    const std::string stream = store_container(items, tmp / "box.mrg");
    // With no body bytes the stream is all header, so its size is enough for success. Both members
    // must still appear as files, the second in a folder that the unpack creates.
    ASSERT_EQ(mfile_unzip((tmp / "box.mrg").c_str(), static_cast<int64_t>(stream.size()), (tmp / "o").c_str()), 0);
    EXPECT_TRUE(exists(tmp / "o/e1"));
    EXPECT_TRUE(exists(tmp / "o/x/e2"));
}

// Builds a container by hand, for headers that mfopen would never make;
// every member is one byte long.
std::string raw_container(const std::vector<std::string> &names, const std::string &body_byte)
{
    auto be16 = [](size_t v) { return std::string{static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)}; };
    // Writes an 8-byte opening group with the member count in its third 16-bit field, then one
    // record per name, then the bodies in the same order.
    std::string out = be16(4) + be16(0) + be16(names.size()) + be16(0);
    for (const auto &n : names) {
        // The outer remainder keeps a name whose length is already a multiple of 4 from getting 4
        // extra bytes: length 1 gets 3 zeros, length 4 gets none. The element's length field
        // counts the name alone.
        std::string rec = be16(2) + be16(n.size()) + n + std::string((4 - n.size() % 4) % 4, '\0');
        // The member size is a 64-bit 1 with its low byte first, unlike the tags and lengths
        // around it. The explicit count of 8 is needed because a plain literal would end at the
        // first zero byte.
        rec += be16(3) + be16(8) + std::string("\1\0\0\0\0\0\0\0", 8);
        // The bytes a4 01 are 0x01a4 with the low byte first, which is 0644 in octal, the same
        // mode make_item uses by default.
        rec += be16(4) + be16(4) + std::string("\xa4\1\0\0", 4);
        out += be16(1) + be16(rec.size()) + rec;
    }
    for (size_t i = 0; i < names.size(); ++i)
        out += body_byte;
    return out;
}

// In all rows but the first, a harmless "ok" stands before the refused name. Its absence
// afterwards shows that the whole header is checked before the first file is written, not member
// by member.
TEST(Unzip, RefusedNamesAndPaths)
{
    TempDir tmp;
    struct Case {
        const char *what;
        std::vector<std::string> names;
    };
    // This name is within the 511-byte limit by itself; only joining it to the destination folder
    // makes the path too long.
    const std::string n511(511, 'n');
    const std::vector<Case> cases = {
        {"dot-dot first", {"../x", "ok"}},
        {"dot-dot later, nothing written before", {"ok", "a/../../x"}},
        {"dot-dot alone", {"ok", ".."}},
        {"dot-dot at the end", {"ok", "a/.."}},
        {"destination path of 512 bytes or more, nothing written before", {"ok", n511}},
        {"name longer than 511 bytes", {"ok", std::string(600, 'm')}},
        {"embedded NUL", {"ok", std::string("a\0/../x", 7)}},
        {"empty name", {"ok", ""}},
    };
    int k = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string box = tmp / ("box" + std::to_string(k));
        // The counter moves on here, after the box name has used it, so box and destination share
        // a number and no case sees the files of another.
        const std::string dest = tmp / ("out" + std::to_string(k++) + "/in");
        const std::string data = raw_container(c.names, "z");
        write_file(box, data);
        EXPECT_EQ(mfile_unzip(box.c_str(), static_cast<int64_t>(data.size()), dest.c_str()), -1);
        EXPECT_FALSE(exists(dest + "/ok"));
        EXPECT_FALSE(exists(dest + "/x"));
        EXPECT_FALSE(exists(tmp / "x"));
    }
    // The same names are fine where they stay inside and fit.
    const std::string good = raw_container({"a..b/..c", "./d", std::string(200, 'l') + "/" + std::string(199, 'l')}, "z");
    // Two dots are refused only as a whole path component, so "a..b" and "..c" pass, and "./d"
    // lands as plain "d". The long name is split into 200 and 199 characters because common file
    // systems limit one component to 255 bytes.
    write_file(tmp / "good", good);
    EXPECT_EQ(mfile_unzip((tmp / "good").c_str(), static_cast<int64_t>(good.size()), (tmp / "g").c_str()), 0);
    EXPECT_EQ(read_file(tmp / "g/a..b/..c"), "z");
    EXPECT_EQ(read_file(tmp / "g/d"), "z");

    // A destination folder that would be cut, or none at all.
    const std::string long_dest = tmp.path() + "/" + std::string(520, 'q');
    EXPECT_EQ(mfile_unzip((tmp / "good").c_str(), static_cast<int64_t>(good.size()), long_dest.c_str()), -1);
    EXPECT_EQ(mfile_unzip((tmp / "good").c_str(), static_cast<int64_t>(good.size()), ""), -1);
}

TEST(Unzip, MalformedHeaders)
{
    TempDir tmp;
    const std::string one = raw_container({"a"}, "z");
    struct Case {
        const char *what;
        std::string data;
    };
    // In the one-member container, bytes 0 to 7 are the opening group, 8 to 11 the record's tag
    // and length, and 12 to 15 the tag and length of the name element. Indexes 9 and 13 are
    // therefore the low bytes of the two tags. The header is 40 bytes long, so a cut at 20 falls
    // inside the record.
    std::string bad_tag = one;
    bad_tag[9] = 2; // record tag
    std::string bad_elem = one;
    bad_elem[13] = 9; // name element tag
    const std::vector<Case> cases = {
        {"no members", std::string("\0\4\0\0\0\0\0\0", 8)},
        {"short first group", std::string("\0\4", 2)},
        {"record cut off", one.substr(0, 20)},
        {"record tag not 1", bad_tag},
        {"unknown element", bad_elem},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(tmp / "box", c.data);
        // The available count is far above the file's real size, so a refusal cannot come from
        // announcing too few bytes.
        EXPECT_EQ(mfile_unzip((tmp / "box").c_str(), 1 << 20, (tmp / "o").c_str()), -1);
    }
    EXPECT_EQ(mfile_unzip((tmp / "missing").c_str(), 100, (tmp / "o").c_str()), -1);
    EXPECT_FALSE(exists(tmp / "o/a"));
}

TEST(Unzip, DoesNotWriteThroughALinkInTheWay)
{
    TempDir tmp;
    write_file(tmp / "victim", "keep");
    ASSERT_EQ(folder_touch((tmp / "o").c_str(), 0755), 0);
    ASSERT_EQ(symlink((tmp / "victim").c_str(), (tmp / "o/a").c_str()), 0);
    const std::string box = raw_container({"a"}, "z");
    write_file(tmp / "box", box);
    EXPECT_EQ(mfile_unzip((tmp / "box").c_str(), static_cast<int64_t>(box.size()), (tmp / "o").c_str()), -1);
    // Had the unpack followed the link, the member's single "z" would have changed this file. The
    // call has to fail as well, not just leave the link alone.
    EXPECT_EQ(read_file(tmp / "victim"), "keep");
}

TEST(Unzip, CancelFlag)
{
    TempDir tmp;
    const std::string box = raw_container({"a", "b"}, "z");
    write_file(tmp / "box", box);
    const auto avail = static_cast<int64_t>(box.size());

    // The flag is set before any unpack starts. Both calls fail, so mfile_unzip does not clear it
    // on entry; only mfile_unzip_init does. It belongs to the process rather than to one call, so
    // it has to be clear again when the test ends.
    EXPECT_EQ(mfile_unzip_stop(), 0);
    EXPECT_EQ(is_cancel(), 1);
    EXPECT_EQ(mfile_unzip((tmp / "box").c_str(), avail, (tmp / "o").c_str()), -1);
    EXPECT_EQ(mfile_unzip((tmp / "box").c_str(), avail, (tmp / "o").c_str()), -1) << "stays set";
    EXPECT_FALSE(exists(tmp / "o/a"));
    EXPECT_EQ(mfile_unzip_init(), 0);
    EXPECT_EQ(is_cancel(), 0);
    EXPECT_EQ(mfile_unzip((tmp / "box").c_str(), avail, (tmp / "o").c_str()), 0);
    EXPECT_EQ(read_file(tmp / "o/b"), "z");
}

TEST(Unzip, ParallelUnpacksWhileTheFlagFlips)
{
    TempDir tmp;
    const auto tree = make_tree(tmp / "src", 60);
    const auto items = items_of(tmp / "src", tree);
    const std::string stream = store_container(items, tmp / "box");
    const auto avail = static_cast<int64_t>(stream.size());

    std::atomic<bool> stop{false};
    // Each pass ends with mfile_unzip_init, so the flag is clear when this thread stops, whenever
    // `stop` is seen. The workers are joined before `stop` is set, which keeps the flag changing
    // for as long as they run.
    std::thread flipper([&] {
        while (!stop) {
            mfile_unzip_stop();
            std::this_thread::yield();
            mfile_unzip_init();
        }
    });
    std::vector<std::thread> workers;
    std::atomic<int> odd{0};
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&, w] {
            // Each worker has its own destination, so no two threads write the same file. A round
            // may be cancelled at any point, and the next goes on over whatever it left. Both 0
            // and -1 are therefore valid here, and only other results are counted.
            for (int round = 0; round < 5; ++round) {
                int rc = mfile_unzip((tmp / "box").c_str(), avail, (tmp / ("o" + std::to_string(w))).c_str());
                if (rc != 0 && rc != -1)
                    ++odd;
            }
        });
    for (auto &t : workers)
        t.join();
    stop = true;
    flipper.join();
    EXPECT_EQ(odd.load(), 0);

    // Once the flag is clear, repeated calls converge.
    mfile_unzip_init();
    for (int w = 0; w < 4; ++w) {
        const std::string dest = tmp / ("o" + std::to_string(w));
        // The folders may hold any mix of complete, partial and absent files by now. One
        // undisturbed call must finish them all, and the contents are compared to show that
        // resuming left no gap.
        ASSERT_EQ(mfile_unzip((tmp / "box").c_str(), avail, dest.c_str()), 0);
        for (const auto &[rel, data] : tree)
            ASSERT_EQ(read_file(dest + "/" + rel), data);
    }
}

TEST(Unzip, ThreadUnzipTasksOnAPool)
{
    TempDir tmp;
    const std::string body = std::string(3000, 'p') + "tail";
    // The container is just 6 bytes of filler and the body. The tasks give offset 6 and size 3004
    // themselves, so no header is parsed on this path.
    write_file(tmp / "merged", "HEADER" + body);
    std::vector<mfile_item> none;
    mfile *owner = open_merged(none);
    ASSERT_NE(owner, nullptr);

    threadpoll *pool = threadpoll_create(2, 2, 4);
    ASSERT_NE(pool, nullptr);
    for (int i = 0; i < 6; ++i) {
        // Each task gets its own zeroed block, and the test keeps no pointer to it once it has
        // been added. Odd tasks carry the open handle and even ones a null handle, so both forms
        // are run.
        auto *t = static_cast<mfile_unzip_task *>(std::calloc(1, sizeof(mfile_unzip_task)));
        t->handle = i % 2 ? owner : nullptr;
        std::snprintf(t->path, sizeof t->path, "%s", (tmp / (i == 0 ? "missing" : "merged")).c_str());
        t->offset = 6;
        t->size = body.size();
        std::snprintf(t->dest, sizeof t->dest, "%s", (tmp / ("d" + std::to_string(i))).c_str());
        ASSERT_EQ(threadpoll_add_task(pool, thread_unzip, t), 0);
    }
    thread_unzip(nullptr); // ignored
    // Wait for the copies, then stop the pool (it drops what is still
    // queued). The task of the missing container is queued first, so it has
    // been taken by the time the others are done.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         std::chrono::steady_clock::now() < until;) {
        uint64_t size = 0;
        bool all = true;
        // Counting starts at 1 because task 0 names a missing container and never produces a file;
        // including it would make the loop run to its time limit.
        for (int i = 1; i < 6; ++i)
            all = all && file_size((tmp / ("d" + std::to_string(i))).c_str(), &size) == 0 && size == body.size();
        if (all)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The sizes seen above only show progress. Destroy waits for tasks that are still running, so
    // the contents are compared after the last write.
    EXPECT_EQ(threadpoll_destroy(pool), 0);
    for (int i = 1; i < 6; ++i)
        EXPECT_EQ(read_file(tmp / ("d" + std::to_string(i))), body) << i;
    EXPECT_FALSE(exists(tmp / "d0")) << "no destination for a missing container";
    // Closed only after the pool is gone, since the odd tasks carry this handle while they run.
    EXPECT_EQ(mfclose(owner), 0);
}

} // namespace
