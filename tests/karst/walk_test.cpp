// The folder walk into a member list: which files become members, in which
// order and under which names, what it refuses, and that the stream made
// from its list is the one mfopen makes from the same members. Built twice:
// once against the library, once with every directory entry's type reported
// unknown, as some file systems do.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"

#ifdef KARST_WALK_IGNORE_DTYPE
// The suite name in every TEST below expands to this one, so the two builds report their results
// under different names.
#define FolderWalk FolderWalkUnknownType
#endif

namespace {

using karst_test::AsNobody;
using karst_test::make_item;
using karst_test::open_merged;
using karst_test::read_all;
using karst_test::TempDir;
using karst_test::write_file;

// One list entry copied into strings of its own, so whole lists compare with ==. In members made
// by the walk, attr carries the file type bits as well as the permissions.
struct Member {
    std::string local, name;
    uint64_t size;
    int32_t attr;
    bool operator==(const Member &o) const
    {
        return local == o.local && name == o.name && size == o.size && attr == o.attr;
    }
};

// gtest prints members through this when a comparison fails. The mode is in octal, so S_IFREG |
// 0600 shows as 0100600; std::dec puts the stream back for the sizes that follow.
std::ostream &operator<<(std::ostream &os, const Member &m)
{
    return os << "{" << m.local << ", " << m.name << ", " << m.size << ", 0" << std::oct << m.attr << std::dec << "}";
}

std::vector<Member> members_of(const mfile_list *l)
{
    std::vector<Member> out;
    mfile_item it;
    for (uint32_t i = 0; i < mfile_list_count(l); ++i) {
        EXPECT_EQ(mfile_list_get(l, i, &it), 0);
        // Building the Member copies the strings out of the one item that every round reuses.
        out.push_back({it.local_path, it.name, it.size, it.attr});
    }
    return out;
}

// The walk of folder with prefix; errno_out gets errno on -1.
int walk(mfile_list *l, const std::string &folder, const char *prefix, int *errno_out = nullptr)
{
    // Cleared first, so a failing walk that sets no errno shows up as 0 and not as the code of an
    // earlier call.
    errno = 0;
    const int rc = mfile_list_add_folder(l, folder.c_str(), prefix);
    if (errno_out)
        *errno_out = rc == 0 ? 0 : errno;
    return rc;
}

// Frees the list even when an ASSERT leaves the test early. A test that gives its list away must
// set l to null.
struct List {
    mfile_list *l = mfile_list_create();
    ~List() { mfile_list_free(l); }
};

// A failed ASSERT returns from this helper only; the test is marked as failed but goes on after
// the call.
void make_dir(const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0) << p; }

// The mode of the entry itself, links not followed. A path that cannot be stat'ed gives -1, which
// equals no real mode.
int32_t mode_of(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? static_cast<int32_t>(st.st_mode & 0xffff) : -1;
}

// The member the walk should make of t/rel. Size and mode are read from the disk, so the
// expectation holds under any umask. The prefix is put in front as it is, with no slash added:
// "p/" and "sub/real" give "p/sub/real".
Member file_member(const TempDir &t, const std::string &rel, const std::string &prefix = "")
{
    struct stat st;
    lstat((t / rel).c_str(), &st);
    return {t / rel, prefix + rel, static_cast<uint64_t>(st.st_size), mode_of(t / rel)};
}

// A reference: the walk written the plain way (readdir, sort, lstat by
// full path, recursion).
void reference_walk(const std::string &root, const std::string &rel, std::vector<Member> &out)
{
    const std::string dir = rel.empty() ? root : root + "/" + rel;
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.emplace_back(e->d_name);
    // Closed before the recursion, so depth costs no open descriptors.
    closedir(d);
    // std::string compares bytes as unsigned, so names starting with a UTF-8 lead byte such as
    // 0xc3 sort after "z".
    std::sort(names.begin(), names.end());
    // Subfolders are set aside until the loop ends, so that all files of this folder come before
    // anything from below it.
    std::vector<std::string> folders;
    for (const auto &n : names) {
        struct stat st;
        ASSERT_EQ(lstat((dir + "/" + n).c_str(), &st), 0);
        const std::string r = rel.empty() ? n : rel + "/" + n;
        if (S_ISDIR(st.st_mode))
            folders.push_back(r);
        else if (S_ISREG(st.st_mode))
            out.push_back({root + "/" + r, r, static_cast<uint64_t>(st.st_size),
                           static_cast<int32_t>(st.st_mode & 0xffff)});
    }
    for (const auto &f : folders)
        reference_walk(root, f, out);
}

TEST(FolderWalk, FilesByNameThenEachSubfolderInOrder)
{
    TempDir t;
    // Byte order: upper case before lower case, a dot before digits, a
    // folder named before a file still comes after the folder's files.
    for (const char *d : {"a", "a/deep", "a/deep/er", "B", "empty", ".hidden"})
        make_dir(t / d);
    for (const char *f : {"z", "b", "a0", "a.txt", "A", "\xc3\xa9t\xc3\xa9", "a/2", "a/10", "a/deep/x",
                          "a/deep/er/y", "B/q", ".hidden/.h", ".dot"})
        write_file(t / f, std::string(std::strlen(f), 'x'));
    // A mode unlike that of the other files, to show that attr is taken from each file.
    chmod((t / "z").c_str(), 0600);
    List l;
    ASSERT_EQ(walk(l.l, t.path(), ""), 0);
    std::vector<Member> want;
    // Files of the top folder first, then .hidden, B and a in byte order; "empty" adds nothing.
    // "a/10" precedes "a/2" because '1' is less than '2', and a's own files precede those of
    // a/deep.
    for (const char *rel : {".dot", "A", "a.txt", "a0", "b", "z", "\xc3\xa9t\xc3\xa9", ".hidden/.h", "B/q", "a/10",
                            "a/2", "a/deep/x", "a/deep/er/y"})
        want.push_back(file_member(t, rel));
    EXPECT_EQ(members_of(l.l), want);
    // Index 5 is "z", after .dot, A, a.txt, a0 and b.
    EXPECT_EQ(members_of(l.l)[5].attr, static_cast<int32_t>(S_IFREG | 0600));
}

TEST(FolderWalk, ManyFoldersGiveTheSameOrderAsAPlainWalk)
{
    // Enough folders at several depths that the threads finish them in
    // any order; the list must not depend on it.
    TempDir t;
    // A fixed seed builds the same tree on every run.
    std::mt19937 rnd(11);
    std::vector<std::string> dirs{""};
    for (int i = 0; i < 150; ++i) {
        // The parent is any folder made so far, with "" for the top, so the tree grows in depth as
        // well as width.
        const std::string parent = dirs[rnd() % dirs.size()];
        const std::string d = (parent.empty() ? "" : parent + "/") + "d" + std::to_string(rnd() % 1000);
        // A name drawn twice under one parent makes mkdir fail; it is not recorded again, so there
        // may be fewer than 150 folders.
        if (mkdir((t / d).c_str(), 0755) == 0)
            dirs.push_back(d);
    }
    for (int i = 0; i < 1500; ++i) {
        const std::string &d = dirs[rnd() % dirs.size()];
        write_file(t / ((d.empty() ? "" : d + "/") + "f" + std::to_string(rnd() % 5000)), std::string(rnd() % 50, 'y'));
    }
    std::vector<Member> want;
    reference_walk(t.path(), "", want);
    for (int round = 0; round < 5; ++round) {
        List l;
        ASSERT_EQ(walk(l.l, t.path(), ""), 0);
        ASSERT_EQ(members_of(l.l), want) << "round " << round;
    }
}

TEST(FolderWalk, LinksPipesAndSocketsAreNoMembers)
{
    TempDir t;
    make_dir(t / "sub");
    write_file(t / "sub/real", "12345");
    ASSERT_EQ(symlink("real", (t / "sub/to-file").c_str()), 0);
    ASSERT_EQ(symlink("..", (t / "sub/to-parent").c_str()), 0); // would loop if followed
    ASSERT_EQ(symlink("missing", (t / "sub/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((t / "sub/fifo").c_str(), 0644), 0); // would block a reader
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = t / "sub/sock";
    // Strictly less, so a zero byte from the cleared address still ends the copied path.
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock.c_str(), sock.size());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    List l;
    ASSERT_EQ(walk(l.l, t.path(), "p/"), 0);
    close(s);
    EXPECT_EQ(members_of(l.l), (std::vector<Member>{file_member(t, "sub/real", "p/")}));
}

TEST(FolderWalk, TheWalkedFolderMayBeALinkOrEndInSlashes)
{
    TempDir t;
    make_dir(t / "real");
    write_file(t / "real/f", "abc");
    ASSERT_EQ(symlink("real", (t / "link").c_str()), 0);
    // The member's local path keeps the folder as given, so through the link it is ".../link/f"
    // and not ".../real/f". The null prefix acts like an empty one.
    for (const std::string &given : {t / "link", t / "real//"}) {
        List l;
        ASSERT_EQ(walk(l.l, given, nullptr), 0) << given;
        std::string base = given;
        // "real//" is expected to give ".../real/f", with a single slash before the name.
        while (base.back() == '/')
            base.pop_back();
        EXPECT_EQ(members_of(l.l), (std::vector<Member>{{base + "/f", "f", 3, mode_of(t / "real/f")}})) << given;
    }
}

TEST(FolderWalk, RefusalsLeaveTheListAsItWas)
{
    TempDir t;
    make_dir(t / "d");
    write_file(t / "d/f", "x");
    write_file(t / "plain", "x");
    List l;
    // One member is there beforehand, so a refusal that emptied the list or added to it would
    // change the count or the size.
    ASSERT_EQ(mfile_list_add(l.l, (t / "plain").c_str(), "before", 1, 0644), 0);
    const uint64_t size = mfile_list_size(l.l);
    // Must outlive cases, which keeps only a pointer to its characters.
    const std::string long_prefix(511, 'p'); // "ppp...f" is 512 bytes
    struct Case {
        std::string folder;
        const char *prefix;
        int err;
    } cases[] = {
        {t / "missing", "", ENOENT},
        {t / "plain", "", ENOTDIR},
        {"", "", ENOENT},
        {t / "d", long_prefix.c_str(), ENAMETOOLONG},
    };
    for (const Case &c : cases) {
        int e = 0;
        EXPECT_EQ(walk(l.l, c.folder, c.prefix, &e), -1) << c.folder;
        EXPECT_EQ(e, c.err) << c.folder;
        EXPECT_EQ(mfile_list_count(l.l), 1u);
        EXPECT_EQ(mfile_list_size(l.l), size);
    }
    errno = 0;
    EXPECT_EQ(mfile_list_add_folder(nullptr, t.path().c_str(), ""), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(mfile_list_add_folder(l.l, nullptr, ""), -1);
}

// A path of exactly n bytes below t: folders of 200-byte names, then a file.
std::string path_of_length(const TempDir &t, size_t n)
{
    std::string p = t.path();
    // With a 20-byte temporary path and n = 511, two folders bring p to 221 and then 422 bytes;
    // the file name takes the other 88 after its slash. Only the folders are created here, the
    // file is left to the caller.
    while (n - p.size() > 201) {
        p += "/" + std::string(200, 'd');
        mkdir(p.c_str(), 0755);
    }
    // One byte left would hold the slash but no name.
    EXPECT_GT(n - p.size(), 1u);
    p += "/" + std::string(n - p.size() - 1, 'f');
    return p;
}

TEST(FolderWalk, NamesAndPathsAtTheirLengthLimits)
{
    {
        TempDir t;
        const std::string p = path_of_length(t, 511);
        write_file(p, "z");
        List l;
        ASSERT_EQ(walk(l.l, t.path(), ""), 0);
        ASSERT_EQ(mfile_list_count(l.l), 1u);
        EXPECT_EQ(members_of(l.l)[0].local, p);
        // The same member under a prefix that makes its name 511 bytes, then 512.
        const size_t rel = p.size() - t.path().size() - 1;
        // If rel is 490, a prefix of 21 bytes makes the name 511 long and is accepted, while 22
        // bytes make it 512 and are refused. The local path is the same both times, so only the
        // name can be the cause.
        List named;
        ASSERT_EQ(walk(named.l, t.path(), std::string(511 - rel, 'n').c_str()), 0);
        EXPECT_EQ(members_of(named.l)[0].name.size(), 511u);
        int e = 0;
        EXPECT_EQ(walk(named.l, t.path(), std::string(512 - rel, 'n').c_str(), &e), -1);
        EXPECT_EQ(e, ENAMETOOLONG);
        // Still the member of the first walk; the refused one added nothing.
        EXPECT_EQ(mfile_list_count(named.l), 1u);
    }
    {
        TempDir t;
        write_file(path_of_length(t, 512), "z");
        List l;
        int e = 0;
        EXPECT_EQ(walk(l.l, t.path(), "", &e), -1);
        EXPECT_EQ(e, ENAMETOOLONG);
        EXPECT_EQ(mfile_list_count(l.l), 0u);
    }
    {
        // Folders deeper than any member could be are fine while they hold no file.
        TempDir t;
        std::string p = t.path();
        // Each round lengthens p by 201 bytes, so the deepest folder lies more than 1000 bytes
        // below the top.
        for (int i = 0; i < 5; ++i)
            make_dir(p += "/" + std::string(200, 'e'));
        write_file(t / "top", "1");
        List l;
        ASSERT_EQ(walk(l.l, t.path(), ""), 0);
        EXPECT_EQ(members_of(l.l), (std::vector<Member>{file_member(t, "top")}));
    }
}

TEST(FolderWalk, AppendsAfterMembersAlreadyThereAndStopsAtTheMemberLimit)
{
    TempDir t;
    make_dir(t / "d");
    write_file(t / "d/a", "aa");
    write_file(t / "d/b", "bbb");
    List l;
    ASSERT_EQ(mfile_list_add(l.l, (t / "d/a").c_str(), "first", 2, 0644), 0);
    ASSERT_EQ(walk(l.l, t / "d", "x/"), 0);
    // Both files are written the same way, so one mode serves for both. "first" keeps the 0644 it
    // was added with.
    const int32_t mode = mode_of(t / "d/a");
    EXPECT_EQ(members_of(l.l), (std::vector<Member>{{t / "d/a", "first", 2, 0644},
                                                    {t / "d/a", "x/a", 2, mode},
                                                    {t / "d/b", "x/b", 3, mode}}));
    // Fills the list to one below the limit. Adding the same path and name again and again is
    // accepted.
    for (uint32_t i = mfile_list_count(l.l); i < MFILE_MAX_MEMBERS - 1; ++i)
        ASSERT_EQ(mfile_list_add(l.l, (t / "d/a").c_str(), "n", 2, 0644), 0);
    int e = 0;
    EXPECT_EQ(walk(l.l, t / "d", "", &e), -1); // two more do not fit
    EXPECT_EQ(e, E2BIG);
    // There was room for one of the two files, yet neither was added: the walk adds all its
    // members or none.
    EXPECT_EQ(mfile_list_count(l.l), MFILE_MAX_MEMBERS - 1u);
}

TEST(FolderWalk, ItsStreamIsTheOneMadeFromTheSameItems)
{
    TempDir t;
    make_dir(t / "d");
    make_dir(t / "e");
    std::mt19937 rnd(3);
    // Every third file goes to e, the rest to d. Sizes vary from 0 to 8999 and letters by number,
    // so members out of order would change the stream.
    for (int i = 0; i < 60; ++i)
        write_file(t / ((i % 3 ? "d/" : "e/") + std::to_string(i)), std::string(rnd() % 9000, char('a' + i % 26)));
    write_file(t / "empty", "");
    List l;
    ASSERT_EQ(walk(l.l, t.path(), "pkg/"), 0);
    std::vector<mfile_item> items;
    // The items repeat the walk's own order, names, sizes and modes, so only the way the stream is
    // opened differs.
    for (const Member &m : members_of(l.l))
        items.push_back(make_item(m.local, m.name, m.size, m.attr));
    mfile *a = open_merged(items);
    // Asked before mfopen_list takes the list over.
    const uint64_t size = mfile_list_size(l.l);
    mfile *b = mfopen_list(l.l);
    l.l = nullptr; // the stream owns it now
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(size, mfile_get_size(items.data(), static_cast<uint32_t>(items.size())));
    const std::string sa = read_all(a, 5000), sb = read_all(b, 5000);
    EXPECT_EQ(sa.size(), size);
    // A plain truth check, so a mismatch does not print both streams in full.
    EXPECT_TRUE(sa == sb);
    mfclose(a);
    mfclose(b);
}

TEST(FolderWalk, UnreadableFoldersFailTheWalk)
{
    TempDir t;
    // The other user has to pass through this folder to reach "ok".
    ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
    make_dir(t / "ok");
    make_dir(t / "ok/locked");
    make_dir(t / "ok/unsearchable");
    write_file(t / "ok/f", "1");
    write_file(t / "ok/locked/g", "2");
    write_file(t / "ok/unsearchable/h", "3");
    write_file(t / "ok/unreadable-file", "4");
    chmod((t / "ok/unreadable-file").c_str(), 0);
    struct Case {
        const char *folder;
        mode_t locked, unsearchable;
    } cases[] = {
        {"ok/locked", 0, 0755},          // cannot be opened
        {"ok/unsearchable", 0755, 0444}, // listed, but its entries cannot be stat'ed
    };
    // Each round restricts one folder and opens the other, so the refusal has a single cause.
    for (const Case &c : cases) {
        chmod((t / "ok/locked").c_str(), c.locked);
        chmod((t / "ok/unsearchable").c_str(), c.unsearchable);
        List l;
        int e = 0, rc;
        bool checked;
        {
            // Only the walk and the permission check run in this scope; the chmods of the next
            // round come after it ends.
            AsNobody nobody;
            checked = nobody.checks_permissions();
            rc = walk(l.l, t / "ok", "", &e);
        }
        if (!checked)
            GTEST_SKIP() << "cannot take away root's access here";
        EXPECT_EQ(rc, -1) << c.folder;
        EXPECT_EQ(e, EACCES) << c.folder;
        EXPECT_EQ(mfile_list_count(l.l), 0u);
    }
    // Readable folders again: a file nobody may read is still a member (its
    // read fails later, as with any reader).
    chmod((t / "ok/locked").c_str(), 0755);
    chmod((t / "ok/unsearchable").c_str(), 0755);
    List l;
    AsNobody nobody;
    ASSERT_EQ(walk(l.l, t / "ok", ""), 0);
    // f, unreadable-file, locked/g and unsearchable/h.
    EXPECT_EQ(mfile_list_count(l.l), 4u);
}

} // namespace
