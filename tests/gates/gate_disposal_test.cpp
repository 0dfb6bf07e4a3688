// What happens to a gate's files after their upload, without a session:
// moves into "Sent", removals, the emptied first-level folder, and the
// failures made through the file-operation seam.
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "FailingFileOps.h"
#include "GateFiles.h"
#include "GateLog.h"
#include "GateTestSupport.h"
#include "HGateWorkThread.h"

namespace {

// Calls the disposal methods of HGateWorkThread directly on the test's thread, without starting
// it. Each test gets a new gate folder and a file-operation object whose failures are switched on
// by its flags.
class Disposal : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        gate = m_tmp.path() + "/Gate";
        MakeDir(gate);
        GateWorkOptions options;
        // The options carry only a pointer, so the operations have to outlive the worker. The
        // members are declared in that order, which destroys the worker first.
        options.fileOps = &ops;
        work.reset(new HGateWorkThread(nullptr, options));
    }
    QString At(const QString& rel) const { return gate + "/" + rel; }
    // QFileInfo::exists() follows links and is false for a dangling one, so the link itself is
    // asked for as well.
    bool Exists(const QString& rel) const
    {
        const QFileInfo i(At(rel));
        return i.exists() || i.isSymLink();
    }
    // Returns the whole log of the day, so the counts of a message add up over the calls made
    // within one test.
    QString Log() const { return QString::fromUtf8(ReadFile(GateLogFilePath(gate, QDate::currentDate()))); }

    QTemporaryDir m_tmp;
    QString gate;
    FailingFileOps ops;
    std::unique_ptr<HGateWorkThread> work;
};

// One row of the move table. The path is relative to the gate's parent and not to the gate, which
// lets a case point outside the gate.
struct MoveCase {
    const char* name;
    QStringList files;     // made first, relative to the gate (a trailing "/" makes a folder)
    const char* path;      // as given, relative to the gate's parent
    bool moved;
    QStringList present;   // afterwards
    QStringList absent;
};

// The result is false for a path outside the gate, yet true for a file that is already gone, since
// nothing is left to move. Numbers start at 2 and go before the last suffix: with "b.txt" and "b
// (2).txt" taken in "Sent", the file becomes "b (3).txt".
TEST_F(Disposal, Move2SentTable)
{
    const MoveCase cases[] = {
        {"keeps the relative path, prunes emptied parents", {"a/b/c.txt"}, "Gate/a/b/c.txt", true,
         {"Sent/a/b/c.txt"}, {"a/b/c.txt", "a/b", "a"}},
        {"a parent with another file stays", {"a/b.txt", "a/other.txt"}, "Gate/a/b.txt", true,
         {"Sent/a/b.txt", "a/other.txt"}, {"a/b.txt"}},
        {"numbered names after the taken ones", {"a/b.txt", "Sent/a/b.txt", "Sent/a/b (2).txt"}, "Gate/a/b.txt",
         true, {"Sent/a/b (3).txt", "Sent/a/b.txt", "Sent/a/b (2).txt"}, {"a"}},
        {"a name without a suffix", {"notes", "Sent/notes"}, "Gate/notes", true, {"Sent/notes (2)"}, {"notes"}},
        {"the last suffix only", {"x.tar.gz", "Sent/x.tar.gz"}, "Gate/x.tar.gz", true, {"Sent/x.tar (2).gz"}, {}},
        {"a name taken by a folder", {"d.txt", "Sent/d.txt/"}, "Gate/d.txt", true, {"Sent/d (2).txt"}, {"d.txt"}},
        {"a path that is cleaned first", {"b.txt"}, "Gate/a/../b.txt", true, {"Sent/b.txt"}, {"b.txt"}},
        {"a path that leaves the gate", {"b.txt"}, "Gate/../Gate2/b.txt", false, {"b.txt"}, {"Sent"}},
        {"a sibling with the gate's name as prefix", {}, "GateX/f.txt", false, {}, {"Sent"}},
        {"a file that is gone", {}, "Gate/gone.txt", true, {}, {"Sent/gone.txt"}},
        {"a folder entry", {"e/f/"}, "Gate/e/f", true, {"Sent/e/f"}, {"e"}},
    };
    for (const MoveCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Wipes the previous case, since its files in "Sent" would change the numbering of the
        // next one.
        QDir(gate).removeRecursively();
        MakeDir(gate);
        // The sibling shares the gate's name as a prefix; its file is checked after each case to
        // show that it was not touched.
        MakeDir(m_tmp.path() + "/GateX");
        WriteFile(m_tmp.path() + "/GateX/f.txt", "x");
        for (const QString& f : c.files) {
            if (f.endsWith('/'))
                MakeDir(At(f));
            else
                WriteFile(At(f), f.toUtf8());
        }
        // Joined as plain text on purpose: the ".." parts have to reach Move2Sent uncleaned.
        const QString path = m_tmp.path() + "/" + c.path;
        // Just the last case moves a folder, and the end of its path tells it apart.
        const bool folder = QString(c.path).endsWith("e/f");
        EXPECT_EQ(work->Move2Sent(gate, path, folder ? TG_ENTRY_FOLDER : TG_ENTRY_FILE), c.moved);
        for (const QString& p : c.present)
            EXPECT_TRUE(Exists(p)) << p.toStdString();
        for (const QString& p : c.absent)
            EXPECT_FALSE(Exists(p)) << p.toStdString();
        EXPECT_TRUE(QFileInfo(gate).isDir()) << "the gate folder itself is never pruned";
        EXPECT_TRUE(QFileInfo::exists(m_tmp.path() + "/GateX/f.txt"));
    }
    // The moved content is the file's own.
    WriteFile(At("m.txt"), "payload");
    ASSERT_TRUE(work->Move2Sent(gate, At("m.txt"), TG_ENTRY_FILE));
    EXPECT_EQ(ReadFile(At("Sent/m.txt")), "payload");
}

TEST_F(Disposal, FailedCopyKeepsTheSourceAndIsReported)
{
    WriteFile(At("a/b.txt"), "only copy");
    // With the rename refused, the move falls back to copying and then removing the source. The
    // source may only be removed after a good copy; otherwise the only copy would be lost.
    ops.failRename = true;
    ops.failCopy = true;
    EXPECT_FALSE(work->Move2Sent(gate, At("a/b.txt"), TG_ENTRY_FILE));
    EXPECT_EQ(ReadFile(At("a/b.txt")), "only copy");
    EXPECT_FALSE(Exists("Sent/a/b.txt"));
    EXPECT_TRUE(Log().contains("[Move2Sent] copy " + At("a/b.txt") + " failed")) << Log().toStdString();

    // Copied but not removable: the source stays too (and is reported twice).
    ops.failCopy = false;
    // Renaming still fails, so this time the copy succeeds and it is the removal that breaks. The
    // move counts as failed because the source is still in place.
    ops.failRemove = true;
    EXPECT_FALSE(work->Move2Sent(gate, At("a/b.txt"), TG_ENTRY_FILE));
    EXPECT_TRUE(Exists("a/b.txt"));
    EXPECT_EQ(Log().count("[Move2Sent] remove file " + At("a/b.txt") + " failed"), 2);
}

TEST_F(Disposal, RemovalMakesWritableForTheOwnerOnly)
{
    // A read-only file in a read-only folder: one failure line, then the
    // climb opens the folder for its owner and removes the file.
    WriteFile(At("ro/sub/f.txt"), "x");
    ops.readOnlyDir = At("ro/sub");
    ASSERT_TRUE(QFile::setPermissions(At("ro/sub/f.txt"), QFileDevice::ReadOwner | QFileDevice::ReadGroup));
    ASSERT_TRUE(QFile::setPermissions(At("ro/sub"), QFileDevice::ReadOwner | QFileDevice::ExeOwner |
                                                        QFileDevice::ReadGroup | QFileDevice::ExeGroup));
    EXPECT_TRUE(work->RemoveGateFile(gate, At("ro/sub/f.txt")));
    EXPECT_FALSE(Exists("ro/sub/f.txt"));
    EXPECT_EQ(Log().count("[Move2Sent] remove file " + At("ro/sub/f.txt") + " failed"), 1);
    // The permission changes in the order they were made: first the file, then, as the removal
    // still failed, the folder that holds it.
    const QList<FailingFileOps::PermissionChange> changes = ops.Changes();
    ASSERT_EQ(changes.size(), 2);
    EXPECT_EQ(changes[0].path, At("ro/sub/f.txt")) << "the file itself first";
    EXPECT_EQ(changes[1].path, At("ro/sub"));
    // These bits are compared before and after, not just tested for zero, so the rule is that the
    // removal leaves them as they were.
    const QFileDevice::Permissions others = QFileDevice::WriteGroup | QFileDevice::WriteOther;
    for (const FailingFileOps::PermissionChange& c : changes) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_TRUE(c.after & QFileDevice::WriteOwner);
        EXPECT_EQ(c.after & others, c.before & others) << "never write for group or others";
    }
    EXPECT_FALSE(QFileInfo(At("ro/sub")).permissions() & others);

    // A file that stays after every attempt: two lines, and the climb never
    // reaches the gate folder or above.
    WriteFile(At("g.txt"), "x");
    ops.failRemove = true;
    EXPECT_FALSE(work->RemoveGateFile(gate, At("g.txt")));
    EXPECT_EQ(Log().count("[Move2Sent] remove file " + At("g.txt") + " failed"), 2);
    // The second argument is where the climb starts. The gate itself, its parent and a sibling
    // with the gate's name as prefix are each refused, so no permissions outside the gate's
    // contents are changed.
    EXPECT_FALSE(work->recursiveRemoveReadOnlyDirFile(gate, gate, At("g.txt")));
    EXPECT_FALSE(work->recursiveRemoveReadOnlyDirFile(gate, m_tmp.path(), At("g.txt")));
    EXPECT_FALSE(work->recursiveRemoveReadOnlyDirFile(gate, gate + "X/g.txt", At("g.txt")));
    // Covers the changes since the fixture was set up. The trailing slash in the comparison rules
    // out the gate folder itself as well as a sibling such as "GateX".
    for (const FailingFileOps::PermissionChange& c : ops.Changes())
        EXPECT_TRUE(c.path.startsWith(gate + "/")) << c.path.toStdString();
    EXPECT_TRUE(Exists("g.txt"));
}

TEST_F(Disposal, TopFolderGoesOnlyWithoutFilesAndLinksAreNeverFollowed)
{
    // Outside the gate, reached only through links.
    WriteFile(m_tmp.path() + "/outside/keep.txt", "keep");
    // "t" gets only nested folders, links and a .DS_Store, so it counts as holding no files
    // although it is not empty on disk.
    MakeDir(At("t/empty/deeper"));
    WriteFile(At("t/.DS_Store"));
    ASSERT_TRUE(QFile::link(m_tmp.path() + "/outside", At("t/dirlink")));
    ASSERT_TRUE(QFile::link(m_tmp.path() + "/outside/keep.txt", At("t/filelink")));
    WriteFile(At("u/file.txt"));
    ASSERT_TRUE(QFile::link(m_tmp.path() + "/outside", At("linktop")));
    WriteFile(At("direct.txt"));

    int count = 0;
    HGateWorkThread::getDirFileNumbers(At("t"), count);
    EXPECT_EQ(count, 0) << "links and .DS_Store are not counted";

    // The named file does not exist and need not: the path only serves to find the first-level
    // folder, here "t", which then goes with everything in it.
    work->removeTgTopDir(At("t/empty/deeper/x.txt"), gate);
    EXPECT_FALSE(Exists("t"));
    EXPECT_EQ(ReadFile(m_tmp.path() + "/outside/keep.txt"), "keep") << "links removed, never followed";

    work->removeTgTopDir(At("u/gone.txt"), gate);
    EXPECT_TRUE(Exists("u/file.txt")) << "a folder that holds a file stays";
    // The link leads to a folder that holds a file. Neither the link nor its target may be
    // removed.
    work->removeTgTopDir(At("linktop/keep.txt"), gate);
    EXPECT_TRUE(Exists("linktop")) << "only folders, never a link";
    work->removeTgTopDir(At("direct.txt"), gate);
    EXPECT_TRUE(Exists("direct.txt")) << "only folders, never a file in the gate folder";
    // The path names the gate itself and has no first-level folder, so there is nothing to remove.
    work->removeTgTopDir(gate + "/", gate);
    EXPECT_TRUE(QFileInfo(gate).isDir());
    // "Sent" is exempt even when it holds no files.
    MakeDir(At("Sent/empty"));
    work->removeTgTopDir(At("Sent/empty/x"), gate);
    EXPECT_TRUE(Exists("Sent/empty"));
    EXPECT_TRUE(QFileInfo::exists(m_tmp.path() + "/outside/keep.txt"));
}

// The type must be exactly "osx", in lower case, and the version must be a number that is high
// enough: 10.13 passes and 10.0 does not. A version that cannot be read counts as inactive.
TEST(OverlayActive, ProductTypeAndVersion)
{
    EXPECT_TRUE(HGateWorkThread::OverlayActiveFor("osx", "10.13"));
    EXPECT_FALSE(HGateWorkThread::OverlayActiveFor("osx", "10.0"));
    EXPECT_FALSE(HGateWorkThread::OverlayActiveFor("osx", "ten"));
    EXPECT_FALSE(HGateWorkThread::OverlayActiveFor("debian", "12"));
    EXPECT_FALSE(HGateWorkThread::OverlayActiveFor("OSX", "10.13"));
}

}  // namespace
