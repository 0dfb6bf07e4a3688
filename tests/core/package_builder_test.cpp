// The package builder on real file trees: entries, walk order, small-file
// merging, zipped folders, limits, and the hand-over to the transfer
// library stand-in.
#include "core/package_builder.h"

#include "core/io_callbacks.h"
#include "halvokit/halvokit_control.h"
#include "karst.h"
#include "test_dirs.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Stops at the first NUL or after n bytes, whichever comes first, so a fixed-size record field
// filled to its last byte is not read past its end.
std::string Field(const char* f, size_t n)
{
    return std::string(f, strnlen(f, n));
}
std::string Name(const FileEnt& e) { return Field(e.name, sizeof e.name); }
std::string PathOf(const FileEnt& e) { return Field(e.path, sizeof e.path); }
std::string Abs(const FileEnt& e) { return Field(e.abs_path, sizeof e.abs_path); }

// Creates the missing parent folders first, so a test can name a nested path such as root +
// "/2019/c.jpg" without building the tree itself.
void Write(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).path());
    WriteAll(path, data);
}

// The defaults turn merging on (type 4) for files small against 1024 bytes, with a merge unit of 1
// GiB that the tests using it don't reach, so there Finish() does the merging. tempDir lies inside
// the test's own folder, where FailedZipIsWalkedAsFolder looks for leftovers.
PackageSettings Settings(const TestDir& dir, int treatSmall = 4, quint64 smallUnit = 1024,
                         quint64 mergeUnit = 1 << 30)
{
    PackageSettings s;
    s.encryptionType = 5;
    s.mtuSize = 1024;
    s.treatSmallFileType = treatSmall;
    s.digestMethod = 0;
    s.smallFileUnit = smallUnit;
    s.mergeFileUnit = mergeUnit;
    s.tempDir = dir.file("tmp");
    return s;
}

// Builds a V3 package content the way CreatePackageV3 does.
int Collect(PackageBuilder& b, const QStringList& files, const QStringList& folders, int recurse = 1)
{
    // AddNamedFiles gets this copy by reference because it can add to it: a named folder that
    // could not be zipped ends up here and is then walked like a chosen folder. The loop below
    // therefore reads all.size() after the call.
    QStringList all(folders);
    int r = b.AddNamedFiles(files, all, true);
    // Stops at the first error. cleanPath is needed for the name, since fileName() of a path
    // ending in a slash is empty: "dir//" becomes "dir" and gives the package path "/dir/".
    for (int i = 0; r == 0 && i < all.size(); ++i)
        r = b.AddFolder(all[i], "/" + QFileInfo(QDir::cleanPath(all[i])).fileName() + "/", recurse,
                        true);
    // Finish() runs only when the steps before it succeeded. Otherwise their code is returned
    // unchanged, which EntryLimit relies on to see kPackageTooManyEntries.
    return r == 0 ? b.Finish() : r;
}

// Gives "path|name" per entry, in the order the builder stored them, so comparing with a literal
// list checks the walk order as well as the contents. The bar shows where the path field ends, for
// example "/Photos/|A.jpg".
std::vector<std::string> Names(const PackageContent& c)
{
    std::vector<std::string> out;
    for (const FileEnt& e : c.entries)
        out.push_back(PathOf(e) + "|" + Name(e));
    return out;
}

}  // namespace

// Fills one FileEnt again and again through BuildFileEnt. Reusing the record matters: a value left
// over from an earlier call would show up in a later check.
TEST(PackageBuilder, FileAndFolderEntries)
{
    TestDir d;
    Write(d.file("a.txt"), "hello");
    ::chmod(d.file("a.txt").toUtf8().constData(), 0640);
    QDir().mkpath(d.file("empty"));
    FileEnt e;
    // The numbers are the encryption type, the encryption block size and the digest method, as the
    // checks on those three fields below show.
    ASSERT_EQ(0, BuildFileEnt(d.file("a.txt"), "/", 5, 1400, 1, e));
    EXPECT_EQ(0, e.composition);
    EXPECT_EQ("a.txt", Name(e));
    EXPECT_EQ(1, e.type);
    // A file's mode keeps the file type bits together with the permissions. A folder gets the
    // fixed value 0744 further down, whatever its permissions on disk.
    EXPECT_EQ(static_cast<int>(S_IFREG | 0640), e.mode);
    EXPECT_EQ(5, e.size);
    EXPECT_EQ("/", PathOf(e));
    EXPECT_EQ(d.file("a.txt").toStdString(), Abs(e));
    EXPECT_EQ(1, e.digest_method);
    // Digests are stored as uppercase hex text: 32 digits for method 1 here, 40 digits for method
    // 2 below.
    EXPECT_EQ("5D41402ABC4B2A76B9719D911017C592", Field(e.digest, sizeof e.digest));
    EXPECT_EQ(5, e.encryption_type);
    EXPECT_EQ(1400, e.encryption_block_size);

    ASSERT_EQ(0, BuildFileEnt(d.file("a.txt"), "/", 5, 1400, 2, e));
    EXPECT_EQ("AAF4C61DDCC5E8A2DABEDE0F3B482CD9AEA9434D", Field(e.digest, sizeof e.digest));
    ASSERT_EQ(0, BuildFileEnt(d.file("a.txt"), "/", 5, 1400, 7, e));  // unknown method: no digest
    // The record still held the 40 digits of the previous call, so an empty field proves that
    // BuildFileEnt clears the old digest.
    EXPECT_EQ("", Field(e.digest, sizeof e.digest));

    // Method 1 is asked for here too, yet a folder has no digest. Its entry has type 0 and size 0,
    // and its package path is the one passed in.
    ASSERT_EQ(0, BuildFileEnt(d.file("empty"), "/empty/", 5, 1400, 1, e));
    EXPECT_EQ(0, e.type);
    EXPECT_EQ(0744, e.mode);
    EXPECT_EQ(0, e.size);
    EXPECT_EQ("/empty/", PathOf(e));
    EXPECT_EQ("", Field(e.digest, sizeof e.digest));

    EXPECT_EQ(-1, BuildFileEnt(d.file("missing"), "/", 0, 0, 0, e));
    // Opening a FIFO for reading waits until some process opens it for writing, so the refusal has
    // to come from the file type, before anything is opened.
    ASSERT_EQ(0, ::mkfifo(d.file("fifo").toUtf8().constData(), 0600));
    EXPECT_EQ(-1, BuildFileEnt(d.file("fifo"), "/", 0, 0, 1, e));  // would block the digest
}

TEST(PackageBuilder, PathLengthLimit)
{
    TestDir d;
    // Nested folders bring the path to exactly 511 and 512 bytes.
    QString base = d.path();
    // Each round adds 51 bytes, so a base that starts below 400 ends between 400 and 450. That
    // leaves 60 to 110 bytes for the last name, well under the usual 255-byte limit for one name.
    while (base.toUtf8().size() < 400)
        base += "/" + QString(50, QLatin1Char('d'));
    QDir().mkpath(base);
    // The extra 1 is the slash before the name. With a base of 420 bytes room is 90, and 420 + 1 +
    // 90 = 511.
    const int room = 511 - base.toUtf8().size() - 1;
    const QString ok = base + "/" + QString(room, QLatin1Char('f'));
    const QString tooLong = base + "/" + QString(room + 1, QLatin1Char('g'));
    Write(ok, "x");
    // The longer path exists on disk as well, so the -1 expected for it comes from its length and
    // not from a missing file.
    Write(tooLong, "y");
    ASSERT_EQ(511, ok.toUtf8().size());
    FileEnt e;
    EXPECT_EQ(0, BuildFileEnt(ok, "/", 0, 0, 0, e));
    EXPECT_EQ(-1, BuildFileEnt(tooLong, "/", 0, 0, 0, e));
}

// Fixes the order of a walk: the files of a folder by name, dot files included, then its
// subfolders. A folder with nothing in it becomes an entry of its own, while 2020, which holds a
// subfolder, gets none.
TEST(PackageBuilder, WalkOrderEmptyFoldersAndDsStore)
{
    TestDir d;
    const QString root = d.file("Photos");
    Write(root + "/b.jpg", QByteArray(2000, 'b'));
    Write(root + "/A.jpg", QByteArray(3000, 'a'));
    Write(root + "/.hidden", QByteArray(5000, 'h'));
    Write(root + "/.DS_Store", "ds");
    Write(root + "/2019/c.jpg", QByteArray(4000, 'c'));
    QDir().mkpath(root + "/2020/empty");
    Write(root + "/only-ds/.DS_Store", "ds");

    // The V3 walk drops .DS_Store, the other one keeps it as an ordinary file that sorts first.
    // The expected list is built for V3 and extended for the other case.
    for (bool v3 : {true, false}) {
        // Small-file type 0 keeps each file as its own entry. With merging on, the two-byte
        // .DS_Store files could vanish into a container and the names could not be compared.
        PackageBuilder b(Settings(d, 0), v3);
        ASSERT_EQ(0, Collect(b, {}, {root}));
        std::vector<std::string> expected = {"/Photos/|.hidden", "/Photos/|A.jpg", "/Photos/|b.jpg"};
        if (!v3)
            expected.insert(expected.begin(), "/Photos/|.DS_Store");
        expected.push_back("/Photos/2019/|c.jpg");
        expected.push_back("/Photos/2020/empty/|empty");
        if (!v3)
            expected.push_back("/Photos/only-ds/|.DS_Store");
        EXPECT_EQ(expected, Names(b.content())) << "v3=" << v3;
        // The one empty folder is 2020/empty. In V3 only-ds yields no entry after its .DS_Store is
        // dropped, and it is not counted as empty either.
        EXPECT_EQ(1, b.content().dirNumEmpty);
    }

    // recurse 0: one folder entry, nothing listed.
    PackageBuilder flat(Settings(d, 0), true);
    ASSERT_EQ(0, Collect(flat, {}, {root}, 0));
    ASSERT_EQ(1u, flat.content().entries.size());
    EXPECT_EQ("/Photos/|Photos", Names(flat.content())[0]);
    EXPECT_EQ(0, flat.content().entries[0].type);
    // An unlisted folder is counted here although it holds files on disk, and those files do not
    // enter fileNumTotal.
    EXPECT_EQ(1, flat.content().dirNumEmpty);
    EXPECT_EQ(0, flat.content().fileNumTotal);

    // A .DS_Store named directly is packaged.
    PackageBuilder named(Settings(d, 0), true);
    ASSERT_EQ(0, Collect(named, {root + "/.DS_Store"}, {}));
    EXPECT_EQ(std::vector<std::string>{"/|.DS_Store"}, Names(named.content()));
}

// Walks a tree with two links that lead back to its root. A walk that followed them without
// remembering the folders it had visited would go down loop/self/self and so on.
TEST(PackageBuilder, LinkedFolderLoopEnds)
{
    TestDir d;
    const QString root = d.file("loop");
    Write(root + "/a.txt", "a");
    Write(root + "/sub/b.txt", "b");
    // A relative target is resolved from the folder that holds the link, so sub/up leads to the
    // root. The second link reaches the same root by an absolute path, which covers both ways of
    // writing a target.
    ASSERT_EQ(0, ::symlink("..", (root + "/sub/up").toUtf8().constData()));
    ASSERT_EQ(0, ::symlink(root.toUtf8().constData(), (root + "/self").toUtf8().constData()));
    PackageBuilder b(Settings(d, 0), true);
    ASSERT_EQ(0, Collect(b, {}, {root}));
    // Each real folder once: the links back into the tree add nothing.
    EXPECT_EQ((std::vector<std::string>{"/loop/|a.txt", "/loop/sub/|b.txt"}), Names(b.content()));
}

// Table of when small files are merged. Each case writes 100-byte files and counts how many
// entries are containers and how many are plain.
TEST(PackageBuilder, SmallFileRules)
{
    struct Case {
        const char* name;
        int treatSmall;
        quint64 smallUnit;
        quint64 mergeUnit;
        int files;
        size_t containers;
        size_t plainEntries;
    };
    // Type 0 and unit 0 each switch merging off. A lone small file left at the end stays plain,
    // because a container needs at least two members.
    const Case cases[] = {
        {"no merging", 0, 1024, 1 << 30, 3, 0, 3},
        {"unit 0", 4, 0, 1 << 30, 3, 0, 3},
        {"single leftover is plain", 4, 1024, 1 << 30, 1, 0, 1},
        {"two make a container", 4, 1024, 1 << 30, 2, 1, 0},
        // 100-byte files, merge at 250 bytes: containers of 3 (the
        // running total starts again after each merge), the last two
        // merged at the end.
        {"merge by bytes", 4, 1024, 250, 8, 3, 0},
    };
    for (const Case& c : cases) {
        TestDir d;
        QStringList files;
        for (int i = 0; i < c.files; ++i) {
            files << d.file(QString("f%1.bin").arg(i));
            Write(files.last(), QByteArray(100, char('a' + i)));
        }
        PackageBuilder b(Settings(d, c.treatSmall, c.smallUnit, c.mergeUnit), true);
        ASSERT_EQ(0, Collect(b, files, {})) << c.name;
        size_t containers = 0, plain = 0;
        // Composition 4 marks a container. The conditional picks the counter to raise, so each
        // entry is counted exactly once.
        for (const FileEnt& e : b.content().entries)
            (e.composition == 4 ? containers : plain)++;
        EXPECT_EQ(c.containers, containers) << c.name;
        EXPECT_EQ(c.plainEntries, plain) << c.name;
        // The total counts source files and not entries: the last case has 8 files in 3 containers
        // and still reports 8.
        EXPECT_EQ(c.files, b.content().fileNumTotal) << c.name;
        // Member records exist exactly when there is a container, so a leftover that turned plain
        // must not leave one behind.
        EXPECT_EQ(containers == 0, b.content().members.empty()) << c.name;
    }
}

// Follows two small files from different folders into one container and checks the container's
// entry, its member records and its size against each other.
TEST(PackageBuilder, ContainerRecordsAndStream)
{
    TestDir d;
    const QString root = d.file("docs");
    Write(root + "/x.txt", "xx");
    Write(root + "/sub/y.txt", "yyy");
    Write(root + "/big.bin", QByteArray(5000, 'B'));
    PackageBuilder b(Settings(d, 4, 1024), true);
    ASSERT_EQ(0, Collect(b, {}, {root}));
    const PackageContent& c = b.content();
    // big.bin, at 5000 bytes, is over the unit of 1024 and becomes a plain entry during the walk.
    // The files of 2 and 3 bytes wait for Finish(), so their container comes last.
    ASSERT_EQ(2u, c.entries.size());
    EXPECT_EQ("big.bin", Name(c.entries[0]));
    const FileEnt& box = c.entries[1];
    EXPECT_EQ(4, box.composition);
    EXPECT_EQ(1, box.type);
    EXPECT_EQ(0744, box.mode);
    // The container sits at the package root although its members come from /docs and /docs/sub.
    // Their own places are kept in file_path of the member records.
    EXPECT_EQ("/", PathOf(box));
    EXPECT_EQ(5, box.encryption_type);
    EXPECT_EQ(1024, box.encryption_block_size);
    EXPECT_EQ(0, box.digest_method);
    // A container's abs_path serves as its key. It begins with the absolute path of the first
    // member, and the name begins with that member's file name.
    const std::string key = Abs(box);
    EXPECT_EQ(0u, key.find((root + "/x.txt.").toStdString()));
    EXPECT_NE(std::string::npos, key.find("-2.halvo.append"));
    EXPECT_EQ(0u, Name(box).find("x.txt."));

    ASSERT_EQ(2u, c.members.size());
    EXPECT_EQ(root + "/x.txt", c.members[0]->file_abs);
    EXPECT_EQ("/docs/x.txt", c.members[0]->file_path);
    EXPECT_EQ(2u, c.members[0]->file_size);
    EXPECT_EQ("/docs/sub/y.txt", c.members[1]->file_path);
    for (const auto& m : c.members)
        EXPECT_EQ(QString::fromStdString(key), m->combination_fname);

    // The container's size is that of the merged stream of its members.
    std::vector<mfile_item> items(2);
    std::memset(items.data(), 0, items.size() * sizeof(mfile_item));
    for (size_t i = 0; i < 2; ++i) {
        // local_path says where the bytes lie on disk, name is the member's path inside the
        // package.
        std::strcpy(items[i].local_path, c.members[i]->file_abs.toUtf8().constData());
        std::strcpy(items[i].name, c.members[i]->file_path.toUtf8().constData());
        items[i].size = c.members[i]->file_size;
        items[i].attr = c.members[i]->file_mode;
    }
    // The expected size comes from the library's own function, given the same path, name, size and
    // mode per member, and is not assumed to be the sum 2 + 3.
    EXPECT_EQ(static_cast<int64_t>(mfile_get_size(items.data(), 2)), box.size);
}

// Checks that keys stay within 511 bytes, keep their ending and differ from each other, even when
// the first member's path leaves little room.
TEST(PackageBuilder, ContainerKeysKeepSuffixAndNeverCollide)
{
    TestDir d;
    // A first member whose path is close to the 511-byte limit.
    QString deep = d.path();
    // Each round adds 41 bytes, so a base starting below 430 ends between 430 and 470. With a
    // slash and a 31-byte name the member paths have 462 to 502 bytes: valid themselves, but with
    // little room for a key's additions.
    while (deep.toUtf8().size() < 430)
        deep += "/" + QString(40, QLatin1Char('p'));
    QStringList files;
    for (int i = 0; i < 6; ++i) {
        files << deep + "/" + QString(30, QLatin1Char('n')) + QString::number(i);
        Write(files.last(), QByteArray(10, 'z'));
    }
    // Every second file closes a container: three containers in one call,
    // drawn within microseconds of each other.
    std::set<std::string> keys;
    // Stays empty, so the callback refuses no key in the first round. The keys drawn there go into
    // keys, which the second builder's callback treats as taken.
    std::set<std::string> taken;
    // The merge unit is 20 and each file has 10 bytes, so 10 + 10 = 20 closes a container at every
    // second file.
    PackageBuilder b(Settings(d, 4, 1024, 20), true,
                     [&](const std::string& k) { return taken.count(k) > 0; });
    ASSERT_EQ(0, Collect(b, files, {}));
    for (const FileEnt& e : b.content().entries) {
        ASSERT_EQ(4, e.composition);
        const std::string key = Abs(e);
        EXPECT_LE(key.size(), 511u);
        // The ending must be the very last thing in the key. If an over-long key were simply cut
        // at the limit, the ending would be lost and this comparison would fail.
        EXPECT_EQ(key.size() - std::strlen(".halvo.append"), key.rfind(".halvo.append")) << key;
        EXPECT_NE(std::string::npos, key.find("-2.halvo.append"));
        EXPECT_TRUE(keys.insert(key).second) << "duplicate key " << key;
        EXPECT_NE(std::string::npos, Name(e).find(".halvo.append"));
    }
    // Six files, two per container. The set would be smaller if two containers shared a key.
    EXPECT_EQ(3u, keys.size());

    // A key the session already serves is never handed out again.
    PackageBuilder again(Settings(d, 4, 1024, 20), true,
                         [&](const std::string& k) { return keys.count(k) > 0; });
    // The same files are packed again, so the keys start from the same member paths and can differ
    // from the first round only in the part the builder adds.
    ASSERT_EQ(0, Collect(again, files, {}));
    for (const FileEnt& e : again.content().entries)
        EXPECT_EQ(0u, keys.count(Abs(e)));
}

TEST(PackageBuilder, EntryLimit)
{
    // Both sides of the limit: 2000 entries are accepted, the 2001st makes the build fail.
    for (int n : {2000, 2001}) {
        TestDir d;
        const QString root = d.file("many");
        QDir().mkpath(root);
        for (int i = 0; i < n; ++i)
            WriteAll(root + QString("/f%1").arg(i, 5, 10, QLatin1Char('0')), "x");
        // Merging is off so that each one-byte file is an entry. Merged, they would collapse into
        // containers and the limit would not be reached.
        PackageBuilder b(Settings(d, 0), true);
        EXPECT_EQ(n == 2000 ? 0 : kPackageTooManyEntries, Collect(b, {}, {root})) << n;
    }
}

// A folder given among the files, not among the folders, becomes one entry, name.zip at the
// package root. The archive keeps .DS_Store, which the V3 walk would drop.
TEST(PackageBuilder, NamedFolderIsZipped)
{
    TestDir d;
    // Names the zip tool would read as options.
    for (const char* name : {"Album", "-T", "-@"}) {
        const QString folder = d.file(name);
        Write(folder + "/one.txt", "1");
        Write(folder + "/inner/.DS_Store", "ds");
        PackageBuilder b(Settings(d, 0), true);
        ASSERT_EQ(0, Collect(b, {folder}, {})) << name;
        ASSERT_EQ(1u, b.content().entries.size()) << name;
        const FileEnt& e = b.content().entries[0];
        EXPECT_EQ(std::string(name) + ".zip", Name(e));
        EXPECT_EQ("/", PathOf(e));
        QProcess unzip;
        // -Z1 makes unzip print the member names alone, one per line. The file listed is the one
        // abs_path points to, so this also shows that the archive exists.
        unzip.start("unzip", {"-Z1", QString::fromStdString(Abs(e))});
        // Also fails when unzip cannot be started, so the test needs that tool installed.
        ASSERT_TRUE(unzip.waitForFinished(120000));
        const QString listing = QString::fromUtf8(unzip.readAllStandardOutput());
        EXPECT_TRUE(listing.contains(QString(name) + "/one.txt")) << listing.toStdString();
        EXPECT_TRUE(listing.contains(QString(name) + "/inner/.DS_Store")) << listing.toStdString();
    }
}

TEST(PackageBuilder, FailedZipIsWalkedAsFolder)
{
    TestDir d;
    const QString folder = d.file("Album");
    Write(folder + "/one.txt", "1");
    // A zip tool that writes its archive and then fails: the exit status
    // decides, not the file it left.
    const QString bin = d.file("bin");
    QDir().mkpath(bin);
    // The script empties or creates the file named by its fourth argument, so it depends on the
    // builder passing the archive in that position. It uses shell built-ins because PATH holds
    // nothing but this folder while it runs.
    WriteAll(bin + "/zip", "#!/bin/sh\n: > \"$4\"\nexit 3\n");
    ::chmod((bin + "/zip").toUtf8().constData(), 0755);
    const QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", bin.toUtf8());
    PackageBuilder b(Settings(d, 0), true);
    const int r = Collect(b, {folder}, {});
    // PATH is restored before the first assertion. A failed ASSERT returns from the test at once
    // and would leave the changed PATH to the tests after it.
    qputenv("PATH", oldPath);
    ASSERT_EQ(0, r);
    // The folder came back through the list that Collect passes in, and was walked from there as
    // "/Album/".
    EXPECT_EQ(std::vector<std::string>{"/Album/|one.txt"}, Names(b.content()));
    // No archive is left behind.
    QStringList left;
    // Searches the subfolders too, since the archive need not lie directly in tmp.
    QDirIterator it(d.file("tmp"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        left << it.next();
    EXPECT_TRUE(left.isEmpty()) << left.join(",").toStdString();
}

// Covers items that carry their own relative folder: files, a folder to zip, folders to add
// unlisted, and two paths that do not exist.
TEST(PackageBuilder, PortalItems)
{
    TestDir d;
    const QString gate = d.file("gate");
    Write(gate + "/top.txt", "t");
    Write(gate + "/Sub/s.txt", "s");
    Write(gate + "/Sub/Deeper/x.txt", "x");
    Write(gate + "/Zip/z.txt", "z");
    PortalFile top{gate, "", gate + "/top.txt", gate, "top.txt"};
    // The relative folder goes into the entry's path as it stands, without a closing slash, which
    // gives "/Sub|s.txt" below.
    PortalFile sub{gate + "/Sub", "/Sub", gate + "/Sub/s.txt", gate, "s.txt"};
    PortalFile gone{gate, "", gate + "/gone.txt", gate, "gone.txt"};
    PortalFile zipped{gate, "", gate + "/Zip", gate, "Zip"};
    PortalFile folder{gate, "", gate + "/Sub", gate, "Sub"};
    PortalFile deeper{gate + "/Sub", "/Sub", gate + "/Sub/Deeper", gate, "Deeper"};
    // With the relative folder "/" the path built in the loop is "/" + "/" + "Sub" + "/", hence
    // the double slash in "//Sub/|Sub".
    PortalFile outside{"/elsewhere", "/", gate + "/Sub", gate, "Sub"};
    PortalFile vanished{gate, "", gate + "/NoSuchFolder", gate, "NoSuchFolder"};

    // Merging is on and the files are tiny, yet portal files must stay separate entries. The empty
    // member list at the end checks this.
    PackageBuilder b(Settings(d, 4, 1 << 20), true);
    QList<PortalFile*> folders{&folder, &deeper, &outside, &vanished};
    ASSERT_EQ(0, b.AddPortalFiles({&top, &sub, &gone, &zipped}, folders));
    for (PortalFile* f : folders)
        ASSERT_EQ(0, b.AddFolder(f->absPath, f->relativeDir + "/" + QFileInfo(f->absPath).fileName() + "/", 0, false));
    ASSERT_EQ(0, b.Finish());
    // Eight items give six entries. The missing file and the missing folder leave none, and
    // neither makes a call fail.
    EXPECT_EQ((std::vector<std::string>{"|top.txt", "/Sub|s.txt", "|Zip.zip", "/Sub/|Sub",
                                        "/Sub/Deeper/|Deeper", "//Sub/|Sub"}),
              Names(b.content()));
    // The builder writes the archive's path back into the caller's PortalFile, so absPath no
    // longer names the folder after the call.
    EXPECT_TRUE(zipped.absPath.endsWith("/Zip.zip"));
    EXPECT_EQ(4, b.content().fileNumTotal);  // the vanished file counts
    // Sub, Deeper and the second Sub are counted, the missing folder is not, unlike the missing
    // file in the line above.
    EXPECT_EQ(3, b.content().dirNumEmpty);
    EXPECT_TRUE(b.content().members.empty());
}

// A receiver id that is too long is cut to 127 bytes and keeps its record. The reserved bytes must
// be zero and not whatever the memory held.
TEST(PackageBuilder, ReceiverRecords)
{
    const std::vector<ReceiverEnt> r = BuildReceiverEnts({"u1", QString(200, QLatin1Char('r'))});
    ASSERT_EQ(2u, r.size());
    EXPECT_STREQ("u1", r[0].id);
    EXPECT_EQ(127u, strnlen(r[1].id, sizeof r[1].id));
    for (char c : r[1].reserved)
        ASSERT_EQ(0, c);
}

// Takes a built package through the library: a user in a temporary store, a handle activated with
// that user's token, a submit, and a read back of the stored record.
TEST(PackageBuilder, SubmitsToLibrary)
{
    TestDir d;
    const std::string store = d.file("store").toStdString();
    // The token given here is the one HLVC_ActiveApp presents below, so the two must stay equal.
    ASSERT_EQ(0, hlvc_ctl_add_user(store.c_str(), "127.0.0.1", 9, "pbA", "alice", "tok-pb-a"));
    HLVC_HANDLE h = HLVC_Open(0, "127.0.0.1", 9);
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(0, HLVC_SetOpt(h, HLVC_OPT_STORE_ROOT, store.c_str(), static_cast<int>(store.size())));
    ASSERT_EQ(0, HLVC_ActiveApp(h, "tok-pb-a", 2, "Linux", "1.0.14", "{A}", "K", "dev", 0, 0));

    Write(d.file("src/a.bin"), QByteArray(3000, 'a'));
    Write(d.file("src/t/1.txt"), "1");
    Write(d.file("src/t/2.txt"), "22");
    QDir().mkpath(d.file("src/e"));
    PackageBuilder b(Settings(d, 4, 1024), true);
    // a.bin, at 3000 bytes, is above the unit and stays plain. The files of 1 and 2 bytes in t
    // share a container, and e adds a folder entry.
    ASSERT_EQ(0, Collect(b, {d.file("src/a.bin")}, {d.file("src/t"), d.file("src/e")}));
    QString pkgId;
    ASSERT_EQ(0, SubmitPackage(h, true, "prj", "Title", "Notes", {"pbA"}, b.content(), pkgId));
    EXPECT_TRUE(pkgId.startsWith("pk"));
    PackageRecord_t rec;
    ASSERT_EQ(0, HLVC_GetPackageInfo(h, 1, pkgId.toUtf8().constData(), &rec));
    EXPECT_STREQ("Title", rec.pkg.title);
    EXPECT_EQ(3, rec.pkg.files_num);  // a.bin, the container, the empty folder

    // The library's refusal passes through unchanged.
    QString none;
    EXPECT_EQ(HLVC_E_INVALID, SubmitPackage(h, false, "prj", "T", "N", {"bad/id"}, b.content(), none));
    EXPECT_TRUE(none.isEmpty());
    // The active session is closed before the handle it runs on.
    HLVC_CloseActiveApp(h);
    HLVC_Close(h);
}

TEST(PackageBuilder, ChosenPathsAreNormalised)
{
    TestDir d;
    Write(d.file("dir/a.txt"), "a");
    Write(d.file("b.txt"), "b");
    PackageBuilder b(Settings(d, 0), true);
    // Collect cleans a folder path just for the package name and hands the raw "dir//" to
    // AddFolder, so the clean absolute paths expected below are the builder's work.
    ASSERT_EQ(0, Collect(b, {d.file("dir/../b.txt")}, {d.file("dir") + "//"}));
    ASSERT_EQ(2u, b.content().entries.size());
    EXPECT_EQ(d.file("b.txt").toStdString(), Abs(b.content().entries[0]));
    EXPECT_EQ(d.file("dir/a.txt").toStdString(), Abs(b.content().entries[1]));
    EXPECT_EQ("/dir/", PathOf(b.content().entries[1]));
}
