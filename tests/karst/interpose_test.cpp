// The client program carries its own, differently behaving build of ten
// path and file helpers under the same names.  This program does the same
// (and exports them dynamically, the worst case) and shows that libkarst
// keeps calling its own.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cstring>

#include "test_util.h"

namespace {
std::atomic<int> g_program_calls{0};
}

extern "C" {
// Each one does the wrong thing and counts the call.
FILE *file_open(const char *, const char *) { ++g_program_calls; return nullptr; }
int file_remove(const char *) { ++g_program_calls; return -1; }
int file_mode(const char *, int *) { ++g_program_calls; return -1; }
int path_format(const char *, char *dst, size_t size)
{
    ++g_program_calls;
    std::snprintf(dst, size, "/bogus");
    return 0;
}
int path_addSuffix(const char *, char *dst, size_t size)
{
    ++g_program_calls;
    std::snprintf(dst, size, "/bogus/");
    return 0;
}
int file_path(const char *, char *dst, size_t size)
{
    ++g_program_calls;
    std::snprintf(dst, size, "/bogus/");
    return 0;
}
int file_access(const char *) { ++g_program_calls; return -1; }
int folder_access(const char *) { ++g_program_calls; return 0; }
int file_touch(const char *, int) { ++g_program_calls; return -1; }
int folder_touch(const char *, int) { ++g_program_calls; return -1; }
}

namespace {

using karst_test::make_item;
using karst_test::read_file;
using karst_test::TempDir;
using karst_test::write_file;

TEST(Interposition, ProgramDefinitionsWinTheGlobalLookup)
{
    // Without this the test below would prove nothing.
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "folder_touch"), reinterpret_cast<void *>(&folder_touch));
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "path_format"), reinterpret_cast<void *>(&path_format));

    // The library still exports its own.
    Dl_info where;
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&mfopen), &where), 0);
    void *lib = dlopen(where.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    auto own_format = reinterpret_cast<int (*)(const char *, char *, size_t)>(dlsym(lib, "path_format"));
    ASSERT_NE(own_format, nullptr);
    EXPECT_NE(reinterpret_cast<void *>(own_format), reinterpret_cast<void *>(&path_format));
    char out[32];
    own_format("C:\\x\\", out, sizeof out);
    EXPECT_STREQ(out, "C:/x/");
    dlclose(lib);
}

TEST(Interposition, LibraryUsesItsOwnHelpers)
{
    TempDir tmp;
    write_file(tmp / "a", "alpha");
    write_file(tmp / "b", "bravo!");
    std::vector<mfile_item> items = {make_item(tmp / "a", "deep/er/a", 5), make_item(tmp / "b", "x/b", 6)};
    const std::string stream = karst_test::store_container(items, tmp / "box");

    const int before = g_program_calls;
    // Unpacking formats paths, makes folders and files and tests their existence.
    ASSERT_EQ(mfile_unzip((tmp / "box").c_str(), static_cast<int64_t>(stream.size()), (tmp / "out").c_str()), 0);
    EXPECT_EQ(read_file(tmp / "out/deep/er/a"), "alpha");
    EXPECT_EQ(read_file(tmp / "out/x/b"), "bravo!");

    // The pool task body tests and creates its destination.
    auto *t = static_cast<mfile_unzip_task *>(std::calloc(1, sizeof(mfile_unzip_task)));
    std::snprintf(t->path, sizeof t->path, "%s", (tmp / "a").c_str());
    t->size = 5;
    std::snprintf(t->dest, sizeof t->dest, "%s", (tmp / "copy").c_str());
    thread_unzip(t);
    EXPECT_EQ(read_file(tmp / "copy"), "alpha");

    EXPECT_EQ(g_program_calls.load(), before) << "libkarst called the program's helpers";

    // The program's own calls do reach its own build.
    EXPECT_EQ(folder_touch((tmp / "nope").c_str(), 0755), -1);
    EXPECT_GT(g_program_calls.load(), before);
}

} // namespace
