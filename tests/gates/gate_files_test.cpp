/*
 * Checks the path and folder helpers the gate code builds on: suffix handling, fixed places inside
 * a gate, emptiness, tree removal, listing, size and the test for removed entries. Most tests are
 * tables run against real temporary folders, so links, hidden files and file times come from the
 * file system itself. The listing is the central piece: it decides which entries of a gate are
 * seen at all, and FileIsRemoved answers from such a list. Links are left out of listings and
 * never followed on removal, while the size helper does read through them.
 */
#include "GateFiles.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextCodec>

#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <unistd.h>

#include "GateTestSupport.h"

namespace {

// Adding appends a slash only if none is there and does not shorten "/a/b///". Removing strips all
// trailing slashes, so "/a/b///" becomes "/a/b" and "/" becomes an empty string.
TEST(GatePathSuffix, AddAndRemove)
{
    const struct {
        const char* in;
        const char* added;
        const char* removed;
    } cases[] = {
        {"/a/b/", "/a/b/", "/a/b"}, {"/a/b", "/a/b/", "/a/b"}, {"", "/", ""},
        {"/", "/", ""},             {"/a/b///", "/a/b///", "/a/b"}, {"a", "a/", "a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AddSuffix(QString::fromUtf8(c.in)), QString::fromUtf8(c.added)) << c.in;
        EXPECT_EQ(RemoveSuffix(QString::fromUtf8(c.in)), QString::fromUtf8(c.removed)) << c.in;
    }
}

TEST(GatePathSuffix, PlacesInsideAGate)
{
    // Both spellings of the gate, with and without a trailing slash, must give the same path
    // without a double slash.
    EXPECT_EQ(GateBaseFilePath("/g"), "/g/.tg/tgbase.dat");
    EXPECT_EQ(GateBaseFilePath("/g/"), "/g/.tg/tgbase.dat");
    EXPECT_EQ(GateFileDbPath("/g"), "/g/.tg/tgfile.db");
    EXPECT_EQ(GateLogDir("/g"), "/g/.tg/tglog");
}

// The gate counts as inside itself, and the comparison is by whole folder names: "/g2/x" is not in
// "/g". Case matters too.
TEST(GatePathSuffix, PathIsInGate)
{
    EXPECT_TRUE(PathIsInGate("/g", "/g"));
    EXPECT_TRUE(PathIsInGate("/g/x", "/g"));
    EXPECT_TRUE(PathIsInGate("/g/x", "/g/"));
    EXPECT_FALSE(PathIsInGate("/g2/x", "/g"));
    EXPECT_FALSE(PathIsInGate("/G/x", "/g"));
}

// A missing folder is not an empty one. Links do not count as content, but hidden files and
// sub-folders do; the second function forgives .DS_Store alone, and only in that exact spelling.
TEST(EmptyDir, Table)
{
    QTemporaryDir tmp;
    const QString root = tmp.path();
    const struct {
        const char* name;
        std::function<void(const QString&)> make;
        bool empty;
        bool emptyIgnoringDSStore;
    } cases[] = {
        {"missing", [](const QString&) {}, false, false},
        {"empty", [](const QString& d) { MakeDir(d); }, true, true},
        {"only a link",
         [&](const QString& d) {
             MakeDir(d);
             WriteFile(root + "/target");
             QFile::link(root + "/target", d + "/link");
         },
         true, true},
        {"only a link to a folder",
         [&](const QString& d) {
             MakeDir(d);
             // The link points back at the folder above, so code that followed it would find
             // content here and could go round in circles.
             QFile::link(root, d + "/dirlink");
         },
         true, true},
        {"only a hidden file", [](const QString& d) { WriteFile(d + "/.hidden"); }, false, false},
        {"only .DS_Store", [](const QString& d) { WriteFile(d + "/.DS_Store"); }, false, true},
        {".DS_Store and a file",
         [](const QString& d) {
             WriteFile(d + "/.DS_Store");
             WriteFile(d + "/a");
         },
         false, false},
        {"a .ds_store in other case", [](const QString& d) { WriteFile(d + "/.ds_store"); }, false, false},
        {"only a sub-folder", [](const QString& d) { MakeDir(d + "/sub"); }, false, false},
    };
    // The folder is named after its case, which keeps the cases apart under one root; for
    // "missing" it is never created.
    for (const auto& c : cases) {
        const QString dir = root + "/" + QString::fromUtf8(c.name);
        c.make(dir);
        EXPECT_EQ(IsEmptyDir(dir), c.empty) << c.name;
        EXPECT_EQ(IsEmptyDirIngoreDSStore(dir), c.emptyIgnoringDSStore) << c.name;
    }
}

TEST(RemoveFilesInDir, RemovesTheTreeButNeverFollowsLinks)
{
    QTemporaryDir tmp;
    const QString gate = tmp.path() + "/gate";
    WriteFile(gate + "/a.txt");
    WriteFile(gate + "/.hidden/b");
    WriteFile(gate + "/sub/deeper/c");
    // The folder passed in goes too, not only what is in it, and hidden folders are no exception.
    RemovefilesInDir(gate);
    EXPECT_FALSE(QFileInfo::exists(gate));

    const QString kept = tmp.path() + "/kept";
    WriteFile(tmp.path() + "/outside/x");
    WriteFile(kept + "/f");
    MakeDir(kept + "/sub");
    QFile::link(tmp.path() + "/outside", kept + "/sub/link");
    // The link is neither followed nor deleted, so "sub" and "kept" remain because they are not
    // empty, while the plain file "f" is gone.
    RemovefilesInDir(kept);
    EXPECT_FALSE(QFileInfo::exists(kept + "/f"));
    EXPECT_TRUE(QFileInfo(kept + "/sub/link").isSymLink());
    EXPECT_TRUE(QFileInfo::exists(tmp.path() + "/outside/x"));
}

// A gate folder with everything the listing must leave out.
class GateListing : public ::testing::Test {
protected:
    // "inner" has a tgbase.dat and is thus a nested gate, which the listing skips whole; "notgate"
    // has a .tg folder without that file and stays an ordinary folder. "desktop.ini" and
    // "Desktop.ini" are two files only where the file system tells case apart.
    void SetUp() override
    {
        gate = tmp.path() + "/gate";
        WriteFile(gate + "/b.txt", "bb");
        WriteFile(gate + "/a.txt", "a");
        WriteFile(gate + "/desktop.ini");
        WriteFile(gate + "/Desktop.ini");
        WriteFile(gate + "/.hidden");
        QFile::link(gate + "/a.txt", gate + "/link.txt");
        WriteFile(gate + "/Sent/sent.txt");
        WriteFile(gate + "/.tg/tgbase.dat");
        WriteFile(gate + "/a/c.txt");
        WriteFile(gate + "/a/Sent/y.txt");
        WriteFile(gate + "/a/sub/d.txt");
        WriteFile(gate + "/a/.tg/z.txt");
        WriteFile(gate + "/.hdir/e.txt");
        WriteFile(gate + "/inner/f.txt");
        WriteFile(gate + "/inner/.tg/tgbase.dat");
        WriteFile(gate + "/notgate/.tg/other.txt");
        QFile::link(gate + "/a", gate + "/dirlink");
        MakeDir(gate + "/empty");
    }
    // Lists the gate unless another folder is given; the paths returned are relative to the gate
    // in both cases.
    QStringList List(int sortType, bool showHidden, const QString& dir = QString())
    {
        QList<QFileInfo> out;
        GetFilesInDir(dir.isEmpty() ? gate : dir, sortType, showHidden, out);
        return RelativePaths(out, gate);
    }
    QTemporaryDir tmp;
    QString gate;
};

TEST_F(GateListing, DepthFirstWithTheGateSkipRules)
{
    // The files of a folder come before its sub-folders, and each sub-folder is followed by its
    // own content. Of the two ini files only the lower-case one is left out, and "Desktop.ini"
    // leads because capitals sort before small letters.
    EXPECT_EQ(List(0, false), (QStringList{"Desktop.ini", "a.txt", "b.txt", "a", "a/c.txt", "a/sub", "a/sub/d.txt",
                                           "empty", "notgate"}));
    // Showing hidden entries adds ".hidden" and ".hdir" with its content, but .tg, "Sent", the
    // links and the nested gate stay out.
    EXPECT_EQ(List(0, true), (QStringList{".hidden", "Desktop.ini", "a.txt", "b.txt", ".hdir", ".hdir/e.txt", "a",
                                          "a/c.txt", "a/sub", "a/sub/d.txt", "empty", "notgate"}));
}

TEST_F(GateListing, AppendsAndLeavesMissingFoldersAlone)
{
    // The output list is not cleared: the entry already in it survives both a missing folder and a
    // later listing, which is added behind it.
    QList<QFileInfo> out{QFileInfo(gate + "/a.txt")};
    GetFilesInDir(gate + "/missing", 0, true, out);
    EXPECT_EQ(out.size(), 1);
    GetFilesInDir(gate + "/a/sub", 0, false, out);
    EXPECT_EQ(RelativePaths(out, gate), (QStringList{"a.txt", "a/sub/d.txt"}));
}

TEST(GateListingOrder, SortTypes)
{
    QTemporaryDir tmp;
    const QString dir = tmp.path();
    const QDateTime now = QDateTime::currentDateTime();
    // Names, sizes and ages each give a different order, so a mix-up between those sort types
    // shows.
    const struct {
        const char* name;
        int size;
        int ageSeconds;
    } files[] = {{"a.txt", 1, 200}, {"b.dat", 100, 100}, {"c.bin", 10, 300}};
    for (const auto& f : files) {
        const QString path = dir + "/" + QString::fromUtf8(f.name);
        WriteFile(path, QByteArray(f.size, 'x'));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // Set after the content is written, because writing would move the modification time to
        // the present again.
        ASSERT_TRUE(file.setFileTime(now.addSecs(-f.ageSeconds), QFileDevice::FileModificationTime));
    }
    // Type 1 puts the newest first (ages 100, 200, 300 seconds) and type 2 the largest first (100,
    // 10, 1 bytes). The values 3, 7 and -1 give the same order as 0, by name.
    const struct {
        int sortType;
        QStringList order;
    } cases[] = {
        {0, {"a.txt", "b.dat", "c.bin"}}, {1, {"b.dat", "a.txt", "c.bin"}}, {2, {"b.dat", "c.bin", "a.txt"}},
        {128, {"c.bin", "b.dat", "a.txt"}}, {7, {"a.txt", "b.dat", "c.bin"}}, {3, {"a.txt", "b.dat", "c.bin"}},
        {-1, {"a.txt", "b.dat", "c.bin"}},
    };
    for (const auto& c : cases) {
        QList<QFileInfo> out;
        GetFilesInDir(dir, c.sortType, false, out);
        EXPECT_EQ(RelativePaths(out, dir), c.order) << "sort type " << c.sortType;
    }
}

TEST(GateFileSize, Table)
{
    QTemporaryDir tmp;
    const QString dir = tmp.path();
    WriteFile(dir + "/seven", "1234567");
    QFile::link(dir + "/seven", dir + "/link");
    QFile::link(dir + "/nothing", dir + "/dangling");
    // Under a Latin-1 locale, "café" is the byte E9 on disk, which is not
    // valid UTF-8: the size must come from the file name's own bytes.
    QTextCodec* previous = QTextCodec::codecForLocale();
    // The codec is global to the process. It has to stay in place until the sizes are read, since
    // the path is turned back into bytes then, and is put back at the end for the tests that
    // follow.
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("ISO-8859-1"));
    const QByteArray raw = QFile::encodeName(dir) + "/caf\xe9";
    // Created with the system call so that the byte E9 reaches the disk unchanged.
    const int fd = ::open(raw.constData(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    ::close(fd);

    const struct {
        QString path;
        int result;
        unsigned long long size;
    } cases[] = {
        {dir + "/seven", 0, 7},
        {dir + "/link", 0, 7},
        {QFile::decodeName(raw), 0, 3},
        {dir + "/missing", -1, 99},
        {dir + "/dangling", -1, 99},
    };
    for (const auto& c : cases) {
        // The value 99 shows that a failed call, for a missing file or a dangling link, returns -1
        // and leaves the caller's size untouched.
        unsigned long long size = 99;
        EXPECT_EQ(GetFileSize(c.path, &size), c.result) << c.path.toStdString();
        EXPECT_EQ(size, c.size) << c.path.toStdString();
    }
    ::unlink(raw.constData());
    QTextCodec::setCodecForLocale(previous);
}

TEST(GateFileIsRemoved, Table)
{
    QTemporaryDir tmp;
    const QString dir = tmp.path();
    WriteFile(dir + "/f.txt");
    MakeDir(dir + "/empty");
    WriteFile(dir + "/filled/x");
    // The list decides, not the disk: with an empty list "f.txt" counts as removed although it
    // exists. An entry must also match in kind, so a file asked for as a folder is removed, and so
    // is a folder that now has content, because only empty folders are entries of their own.
    const QList<QFileInfo> entries{QFileInfo(dir + "/f.txt"), QFileInfo(dir + "/empty"), QFileInfo(dir + "/filled")};
    const struct {
        QString path;
        bool isDir;
        QList<QFileInfo> entries;
        bool removed;
    } cases[] = {
        {dir + "/f.txt", false, entries, false},
        {dir + "/f.txt", true, entries, true},
        {dir + "/empty", true, entries, false},
        {dir + "/empty", false, entries, true},
        {dir + "/filled", true, entries, true},
        {dir + "/gone.txt", false, entries, true},
        {dir + "/f.txt", false, {}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileIsRemoved(c.path, c.isDir, c.entries), c.removed) << c.path.toStdString() << " " << c.isDir;
}

} // namespace
