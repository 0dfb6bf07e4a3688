// Path texts and file helpers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

using karst_test::TempDir;
using Transform = int (*)(const char *, char *, size_t);

// The size field is the capacity passed to the function, terminator included, so 4 leaves room for
// 3 characters.
struct TextCase {
    const char *fn_name;
    Transform fn;
    std::string in;
    size_t size;
    std::string out;
};

TEST(PathText, TransformTable)
{
    // The text is 301 characters long and file_path must return 300 of them, so a short fixed
    // buffer inside the function would show.
    const std::string long300 = "/" + std::string(298, 'd') + "/f";
    // Results that don't fit are cut at the end: with size 4, path_addPrefix turns "abc" into
    // "/ab", and path_addSuffix has no room for its slash. The remove functions take off one slash
    // at most. One trailing slash doesn't count as a separator for file_path and file_name, so
    // "/a/b/" splits into "/a/" and "b"; without any slash both return the text unchanged.
    const std::vector<TextCase> cases = {
        {"path_format", path_format, "", 16, ""},
        {"path_format", path_format, "/a/b//", 16, "/a/b/"},
        {"path_format", path_format, "C:\\dir\\", 16, "C:/dir/"},
        {"path_format", path_format, "abcdef", 4, "abc"},
        {"path_addPrefix", path_addPrefix, "", 16, "/"},
        {"path_addPrefix", path_addPrefix, "a", 16, "/a"},
        {"path_addPrefix", path_addPrefix, "/a", 16, "/a"},
        {"path_addPrefix", path_addPrefix, "abc", 4, "/ab"},
        {"path_addSuffix", path_addSuffix, "", 16, "/"},
        {"path_addSuffix", path_addSuffix, "a", 16, "a/"},
        {"path_addSuffix", path_addSuffix, "a/", 16, "a/"},
        {"path_addSuffix", path_addSuffix, "abc", 4, "abc"},
        {"path_removePrefix", path_removePrefix, "//a", 16, "/a"},
        {"path_removePrefix", path_removePrefix, "a", 16, "a"},
        {"path_removeSuffix", path_removeSuffix, "a//", 16, "a/"},
        {"path_removeSuffix", path_removeSuffix, "", 16, ""},
        {"file_path", file_path, "/a/b/c.txt", 64, "/a/b/"},
        {"file_path", file_path, "/a/b/", 64, "/a/"},
        {"file_path", file_path, "/c", 64, "/"},
        {"file_path", file_path, "c.txt", 64, "c.txt"},
        {"file_path", file_path, long300, 512, "/" + std::string(298, 'd') + "/"},
        {"file_name", file_name, "/a/b/c.txt", 64, "c.txt"},
        {"file_name", file_name, "/a/b/", 64, "b"},
        {"file_name", file_name, "c.txt", 64, "c.txt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.fn_name) + "(\"" + c.in + "\", " + std::to_string(c.size) + ")");
        // The extra bytes past the given size hold 'Z' so that a write beyond the limit can be
        // seen.
        std::vector<char> buf(c.size + 8, 'Z');
        // A cut text is a success too, so callers can't learn from the result that something was
        // lost.
        EXPECT_EQ(c.fn(c.in.c_str(), buf.data(), c.size), 0);
        EXPECT_EQ(std::string(buf.data()), c.out);
        for (size_t i = c.out.size(); i < c.size; ++i) // zero-filled
            ASSERT_EQ(buf[i], '\0') << "byte " << i;
        EXPECT_EQ(buf[c.size], 'Z'); // nothing written past size
    }
}

TEST(PathFile, FolderTouchCreatesChainsAndFailsOnTooLongPaths)
{
    TempDir tmp;
    const std::string deep = tmp / "x/y/z";
    ASSERT_EQ(folder_touch(deep.c_str(), 0755), 0);
    EXPECT_EQ(isdir(deep.c_str()), 1);
    EXPECT_EQ(folder_touch(deep.c_str(), 0755), 0); // nothing to do

    // A file in the way of the chain.
    karst_test::write_file(tmp / "plain", "x");
    // The parent of sub is a regular file, so no folder can be made below it; the check after this
    // one shows that the file wasn't replaced.
    EXPECT_EQ(folder_touch((tmp / "plain/sub").c_str(), 0755), -1);
    EXPECT_EQ(isdir((tmp / "plain").c_str()), 0);

    // 512 bytes and more would be cut at 511 and the cut chain created.
    std::string base = tmp.path() + "/";
    // Each component stays under the usual limit of 255 bytes for a single name, so only the total
    // length can cause the refusal.
    std::string p512 = base + std::string(200, 'a') + "/" + std::string(200, 'b') + "/";
    // The temporary path with its slash may take at most 110 bytes; if it were longer, the
    // subtraction would wrap around and the string constructor would throw.
    p512 += std::string(512 - p512.size(), 'c');
    ASSERT_EQ(p512.size(), 512u);
    EXPECT_EQ(folder_touch(p512.c_str(), 0755), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_FALSE(karst_test::exists(base + std::string(200, 'a'))) << "a cut path was acted on";

    // 511 bytes without a trailing '/': the last folder is made as well.
    std::string p511 = p512.substr(0, 511);
    ASSERT_EQ(folder_touch(p511.c_str(), 0755), 0);
    EXPECT_EQ(isdir(p511.c_str()), 1);
}

TEST(PathFile, FolderTouchRaceWithOtherCreators)
{
    // Many threads create the same chain at once; each must succeed since
    // the folders exist afterwards, whoever made them.
    for (int round = 0; round < 20; ++round) {
        // Each round needs a new folder, since in an existing chain nothing would be left to race
        // for.
        TempDir tmp;
        const std::string deep = tmp / "r/s/t/u/v";
        std::atomic<int> go{0}, failures{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&] {
                // The threads spin instead of sleeping so that their calls start as close together
                // as possible.
                while (!go.load()) {
                }
                if (folder_touch(deep.c_str(), 0755) != 0)
                    ++failures;
            });
        go = 1;
        // All threads must be joined before the count is read and before the round ends, because
        // they use its local variables by reference.
        for (auto &t : threads)
            t.join();
        ASSERT_EQ(failures.load(), 0) << "round " << round;
        ASSERT_EQ(isdir(deep.c_str()), 1);
    }
}

TEST(PathFile, TouchSizeModeTime)
{
    TempDir tmp;
    const std::string f = tmp / "f.bin";
    // The start value 77 shows that a failing file_size still writes its output, setting it to 0.
    uint64_t size = 77;
    EXPECT_EQ(file_size(f.c_str(), &size), -1);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(file_access(f.c_str()), -1);

    ASSERT_EQ(file_touch(f.c_str(), 0600), 0);
    EXPECT_EQ(file_access(f.c_str()), 0);
    karst_test::write_file(f, "12345");
    EXPECT_EQ(file_touch(f.c_str(), 0600), 0); // existing file stays as it is
    ASSERT_EQ(file_size(f.c_str(), &size), 0);
    EXPECT_EQ(size, 5u);

    // Unlike file_size, a failing file_mode leaves the caller's value alone.
    int mode = -7;
    EXPECT_EQ(file_mode((tmp / "missing").c_str(), &mode), -1);
    EXPECT_EQ(mode, -7);
    ASSERT_EQ(file_mode(f.c_str(), &mode), 0);
    // The mode carries the file type as well as the permission bits, so S_ISREG and S_ISDIR work
    // on it.
    EXPECT_TRUE(S_ISREG(mode));
    ASSERT_EQ(file_mode(tmp.path().c_str(), &mode), 0);
    EXPECT_TRUE(S_ISDIR(mode));

    // Starting from -1, the lower bound below also fails if the call reports success without
    // storing a time.
    int64_t t = -1;
    ASSERT_EQ(file_lasttime_write(f.c_str(), &t), 0);
    EXPECT_GT(t, 1500000000);

    const std::string g = tmp / "g.bin";
    ASSERT_EQ(file_rename(f.c_str(), g.c_str()), 0);
    FILE *fp = file_open(g.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    // The result of file_open is an ordinary FILE that the caller has to close.
    fclose(fp);
    EXPECT_EQ(file_open((tmp / "missing").c_str(), "rb"), nullptr);
    EXPECT_EQ(file_allocate(g.c_str()), 0);
    EXPECT_EQ(file_remove(g.c_str()), 0);
    EXPECT_EQ(file_remove(g.c_str()), -1);
    // isdir returns 0 for an absent path just as for a regular file, so it can't tell the two
    // apart.
    EXPECT_EQ(isdir(g.c_str()), 0);
}

TEST(PathFile, UniqueName)
{
    TempDir tmp;
    char out[512];
    const std::string a = tmp / "a.txt";
    ASSERT_EQ(file_uniqueName(a.c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), a); // free: the source itself

    karst_test::write_file(a, "");
    karst_test::write_file(tmp / "a(1).txt", "");
    // Both a.txt and a(1).txt are taken, so the number rises to the first free name, a(2).txt.
    ASSERT_EQ(file_uniqueName(a.c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), tmp / "a(2).txt");

    // The extension starts at the last '.', even inside a folder name.
    ASSERT_EQ(folder_touch((tmp / "rel.2").c_str(), 0755), 0);
    karst_test::write_file(tmp / "rel.2/readme", "");
    ASSERT_EQ(file_uniqueName((tmp / "rel.2/readme").c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), tmp / "rel(1).2/readme");

    // No room for "(n)": refused with an empty destination.
    std::vector<char> small(a.size() + 2, 'Z');
    EXPECT_EQ(file_uniqueName(a.c_str(), small.data(), small.size()), -1);
    EXPECT_EQ(small[0], '\0');
    // A source that would be cut is refused, not cut.
    std::string huge = tmp.path() + "/" + std::string(600, 'q');
    // No file of this name exists, yet the source alone exceeds the 512 bytes of out. The
    // destination is emptied, so the result of the earlier call doesn't survive in it.
    EXPECT_EQ(file_uniqueName(huge.c_str(), out, sizeof out), -1);
    EXPECT_EQ(out[0], '\0');
}

} // namespace
