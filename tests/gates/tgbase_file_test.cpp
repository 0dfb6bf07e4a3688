/*
 * Checks how a gate's settings record is written to and read from its file, and how creating or
 * updating a gate treats that file. Expected bytes are put together by local helpers, so a changed
 * layout shows even when writer and reader still agree with each other. Each fixture test works in
 * a fresh temporary folder. Reading fills the record field by field in file order, so a read that
 * returns false may still have changed the record, and several tests check just that.
 */
#include "TGBaseFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>

#include "GateFiles.h"
#include "GateTestSupport.h"
#include "TGFileDao.h"
#include "platform/overlay_icons.h"

namespace {

// The file format spelt out by hand, independent of QDataStream.
QByteArray BE32(quint32 v)
{
    QByteArray b;
    // The highest byte goes first: BE32(128) gives 00 00 00 80.
    for (int s = 24; s >= 0; s -= 8)
        b.append(char((v >> s) & 0xff));
    return b;
}
QByteArray BE64(quint64 v)
{
    return BE32(quint32(v >> 32)) + BE32(quint32(v));
}
QByteArray Text(const char16_t* s)
{
    QByteArray units;
    for (; *s; ++s) {
        units.append(char(*s >> 8));
        units.append(char(*s & 0xff));
    }
    // The prefix counts bytes, not characters: Text(u"/g") is 00 00 00 04 00 2f 00 67. The loop
    // stops at the terminating zero, so a text holding U+0000 cannot be built here.
    return BE32(quint32(units.size())) + units;
}
// A null text is this marker alone, with no bytes after it; an empty text has the length 0
// instead.
const QByteArray kNullText = BE32(0xffffffffu);

TGBase SampleBase(const QString& tgPath)
{
    TGBase b;
    b.tgPath = tgPath;
    b.tgName = QString::fromUtf8("Gäte");
    // Eight different bytes, so that a wrong byte order cannot go unnoticed.
    b.createTime = 0x0102030405060708LL;
    b.pkgSize = 1000;
    b.notes = QString();  // null: stored as 0xFFFFFFFF
    b.projectID = "p1";
    b.ownerID = "u1";
    b.receiverIDs = QStringList{"r1", "r22"};
    b.fileSortType = 128;
    b.depth = 3;
    b.isShowHiddenFile = 1;
    b.uploadedOption = 2;
    return b;
}

// The bytes of SampleBase("/g") with the given notes field.
QByteArray SampleBytes(const QByteArray& notes)
{
    // The order of the terms is the file's field order and the values are those of SampleBase, so
    // both must change together. The last two fields take one byte each.
    return Text(u"/g") + Text(u"G\u00e4te") + BE64(0x0102030405060708ULL) + BE64(1000) + notes + Text(u"p1") +
           Text(u"u1") + BE32(2) + Text(u"r1") + Text(u"r22") + BE32(128) + BE32(3) + QByteArray("\x01\x02", 2);
}

class TGBaseFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gate = tmp.path() + "/g";
        MakeDir(gate + "/.tg");
    }
    QTemporaryDir tmp;
    QString gate;
};

TEST_F(TGBaseFileTest, ByteFormatWithNullAndEmptyNotes)
{
    const struct {
        const char* name;
        QString notes;
        QByteArray bytes;
    } cases[] = {
        {"null notes", QString(), kNullText},
        {"empty notes", QString(""), BE32(0)},
    };
    for (const auto& c : cases) {
        TGBase base = SampleBase("/g");
        base.notes = c.notes;
        ASSERT_TRUE(WriteTGBaseFile(gate, base)) << c.name;
        EXPECT_EQ(ReadFile(GateBaseFilePath(gate)).toHex(), SampleBytes(c.bytes).toHex()) << c.name;

        TGBase back;
        // The file names "/g" while it lies in the temporary folder, so the read may return false;
        // the fields are filled all the same.
        EXPECT_TRUE(ReadTGBaseFile(gate, "u1", back) || back.tgPath == "/g") << c.name;
        // Checked apart from the text, because QString's == treats a null and an empty string as
        // equal.
        EXPECT_EQ(back.notes.isNull(), c.notes.isNull()) << c.name;
        EXPECT_EQ(back.notes, c.notes) << c.name;
        EXPECT_EQ(back.receiverIDs, base.receiverIDs);
        EXPECT_EQ(back.createTime, base.createTime);
        EXPECT_EQ(back.tgName, base.tgName);
        EXPECT_EQ(back.uploadedOption, 2);
    }
}

TEST_F(TGBaseFileTest, ExactPathAndOwnerDecide)
{
    // A folder whose file names another path (moved or copied) fails,
    // whatever it holds.
    WriteFile(GateBaseFilePath(gate), SampleBytes(kNullText));
    TGBase moved;
    EXPECT_FALSE(ReadTGBaseFile(gate, "u1", moved));
    // The stored path reaches the record although the read fails.
    EXPECT_EQ(moved.tgPath, "/g");

    const TGBase stored = SampleBase(gate);
    ASSERT_TRUE(WriteTGBaseFile(gate, stored));
    // The match is exact: a trailing slash on the folder or "U1" for "u1" is enough to fail.
    const struct {
        QString path;
        QString owner;
        bool ok;
    } cases[] = {
        {gate, "u1", true}, {gate + "/", "u1", false}, {gate, "u2", false}, {gate, "U1", false},
    };
    for (const auto& c : cases) {
        TGBase base;
        EXPECT_EQ(ReadTGBaseFile(c.path, c.owner, base), c.ok) << c.path.toStdString() << " " << c.owner.toStdString();
        // Holds for the failing rows too: a wrong path or owner changes the result, not what is
        // read.
        EXPECT_EQ(base.receiverIDs, stored.receiverIDs);
    }
}

TEST_F(TGBaseFileTest, MissingFileLeavesTheRecordAlone)
{
    TGBase base;
    base.tgName = "keep";
    EXPECT_FALSE(ReadTGBaseFile(tmp.path() + "/nothing", "u1", base));
    EXPECT_EQ(base.tgName, "keep");
}

TEST_F(TGBaseFileTest, ShortFilesReadWhatTheyHold)
{
    const QByteArray full = SampleBytes(kNullText);
    // Only the size matters here, so zeros take the place of the two 8-byte numbers. The sum is 8
    // + 12 + 8 + 8 + 4 + 8 + 8 = 56 bytes.
    const int afterOwner = (Text(u"/g") + Text(u"G\u00e4te") + BE64(0) + BE64(0) + kNullText + Text(u"p1") +
                            Text(u"u1")).size();
    const int afterCount = afterOwner + 4;
    const int afterFirstReceiver = afterCount + Text(u"r1").size();
    // The offsets run 56, 60, 68 and 82, and the whole file has 88 bytes. A cut 5 bytes into "r22"
    // leaves its length and a single byte of text.
    const int afterSortType = afterFirstReceiver + Text(u"r22").size() + 4;
    const struct {
        const char* name;
        int length;
        QStringList receivers;  // besides the "old" one the record starts with
        qint32 sortType;
        qint32 depth;
        quint8 uploaded;
    } cases[] = {
        {"ends after the owner", afterOwner, {"old"}, 7, 9, 1},
        {"ends after the receiver count", afterCount, {"old"}, 7, 9, 1},
        {"ends after one receiver", afterFirstReceiver, {"old", "r1"}, 7, 9, 1},
        {"cut inside the second receiver", afterFirstReceiver + 5, {"old", "r1"}, 7, 9, 1},
        {"ends after the sort type", afterSortType, {"old", "r1", "r22"}, 128, 9, 1},
        {"cut inside the depth", afterSortType + 2, {"old", "r1", "r22"}, 128, 9, 1},
        {"whole", full.size(), {"old", "r1", "r22"}, 128, 3, 2},
    };
    for (const auto& c : cases) {
        WriteFile(GateBaseFilePath(gate), full.left(c.length));
        TGBase base;
        // The starting values differ from those in the file, so a field that was read can be told
        // from one left alone. Receivers are appended to the list, not put in place of it, which
        // is why "old" stays in every row.
        base.receiverIDs = QStringList{"old"};
        base.fileSortType = 7;
        base.depth = 9;
        base.isShowHiddenFile = 0;
        base.uploadedOption = 1;
        ReadTGBaseFile(gate, "u1", base);
        EXPECT_EQ(base.tgPath, "/g") << c.name;
        EXPECT_EQ(base.ownerID, "u1") << c.name;
        EXPECT_EQ(base.createTime, 0x0102030405060708LL) << c.name;
        EXPECT_EQ(base.receiverIDs, c.receivers) << c.name;
        EXPECT_EQ(base.fileSortType, c.sortType) << c.name;
        // Two of the depth's four bytes are not enough: the record keeps its 9.
        EXPECT_EQ(base.depth, c.depth) << c.name;
        EXPECT_EQ(base.uploadedOption, c.uploaded) << c.name;
    }
    // A text cut in the middle keeps the old value instead of a part.
    WriteFile(GateBaseFilePath(gate), full.left(Text(u"/g").size() + 5));
    TGBase base;
    base.tgName = "before";
    EXPECT_FALSE(ReadTGBaseFile(gate, "u1", base));
    EXPECT_EQ(base.tgPath, "/g");
    EXPECT_EQ(base.tgName, "before");
}

TEST_F(TGBaseFileTest, NoReceiversMeansTheSortTypeFollowsTheCount)
{
    TGBase base = SampleBase("/g");
    base.receiverIDs.clear();
    ASSERT_TRUE(WriteTGBaseFile(gate, base));
    const QByteArray bytes = ReadFile(GateBaseFilePath(gate));
    // A count of 0 is followed directly by the sort type, with nothing in place of the receivers.
    EXPECT_TRUE(bytes.endsWith(BE32(0) + BE32(128) + BE32(3) + QByteArray("\x01\x02", 2)));
}

TEST_F(TGBaseFileTest, FailedWritesAreReported)
{
    // The settings file's place is taken by a folder: the write cannot land.
    MakeDir(GateBaseFilePath(gate));
    EXPECT_FALSE(WriteTGBaseFile(gate, SampleBase(gate)));
    // The failed write must not have removed or replaced the folder.
    EXPECT_TRUE(QFileInfo(GateBaseFilePath(gate)).isDir());

    // The .tg folder cannot be made: a file stands in its place.
    const QString blocked = tmp.path() + "/blocked";
    WriteFile(blocked + "/.tg", "not a folder");
    EXPECT_EQ(CreateTGBaseFile(blocked, SampleBase(blocked)), TGBaseCreateResult::Failed);
    TGBase base = SampleBase(blocked);
    EXPECT_FALSE(UpdateTGBaseFile(blocked, base));
    EXPECT_EQ(ReadFile(blocked + "/.tg"), "not a folder");
}

// A crash leaves the file table's write-ahead log and its index beside
// it: they go with the table, and the new gate's table starts empty.
TEST_F(TGBaseFileTest, CreateRemovesAnOldFileTableWithItsLog)
{
    const QString crashed = tmp.path() + "/crashed";
    MakeDir(crashed);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((crashed + "/tgfile.db").toUtf8().constData(), &db), SQLITE_OK);
    // In WAL mode the new rows go to the -wal file first and reach the table file only at a
    // checkpoint.
    const std::string fill = std::string("pragma journal_mode=WAL;") + TGFileDao::kCreateTable +
                             ";insert into tg_file(tgfid,tgfpath_Abs,tgftype,tgfsize,tgPath) "
                             "values('old','/old/a.txt',1,4,'/old')";
    ASSERT_EQ(sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // The files as the crash left them, while the log still holds the rows.
    const QString fresh = tmp.path() + "/fresh";
    MakeDir(GateConfigDir(fresh));
    // Copied while db is open, since closing the last connection would checkpoint the log and
    // delete both side files.
    for (const char* name : {"tgfile.db", "tgfile.db-wal", "tgfile.db-shm"})
        ASSERT_TRUE(QFile::copy(crashed + "/" + name, GateConfigDir(fresh) + "/" + name)) << name;
    sqlite3_close(db);

    EXPECT_EQ(CreateTGBaseFile(fresh, SampleBase(fresh)), TGBaseCreateResult::Created);
    for (const char* suffix : {"", "-wal", "-shm"})
        EXPECT_FALSE(QFileInfo::exists(GateFileDbPath(fresh) + suffix)) << suffix;
    TGFileDao table(GateFileDbPath(fresh));
    QList<TGFile*> rows;
    // The search returns false when it finds no row, so the 'old' record has not come back.
    EXPECT_FALSE(table.SearchTGFile(&rows));
    EXPECT_TRUE(rows.isEmpty());
    DeleteRecords(rows);
}

TEST_F(TGBaseFileTest, CreateRemovesAnOldFileTableAndNeverOverwrites)
{
    const QString fresh = tmp.path() + "/fresh";
    WriteFile(GateFileDbPath(fresh), "old table");
    EXPECT_EQ(CreateTGBaseFile(fresh, SampleBase(fresh)), TGBaseCreateResult::Created);
    EXPECT_FALSE(QFileInfo::exists(GateFileDbPath(fresh)));
    TGBase back;
    EXPECT_TRUE(ReadTGBaseFile(fresh, "u1", back));

    TGBase other = SampleBase(fresh);
    other.tgName = "other";
    WriteFile(GateFileDbPath(fresh), "table of the existing gate");
    // An existing settings file decides the result before anything is touched: the file table and
    // the stored name both stay as they were.
    EXPECT_EQ(CreateTGBaseFile(fresh, other), TGBaseCreateResult::Exists);
    EXPECT_EQ(ReadFile(GateFileDbPath(fresh)), "table of the existing gate");
    TGBase again;
    ReadTGBaseFile(fresh, "u1", again);
    EXPECT_EQ(again.tgName, QString::fromUtf8("Gäte"));

    // A new gate stores "keep" as given.
    const QString keep = tmp.path() + "/keep";
    TGBase k = SampleBase(keep);
    k.uploadedOption = 0;
    EXPECT_EQ(CreateTGBaseFile(keep, k), TGBaseCreateResult::Created);
    TGBase kb;
    ReadTGBaseFile(keep, "u1", kb);
    EXPECT_EQ(kb.uploadedOption, 0);
}

TEST(StoredUploadedOption, Table)
{
    const struct {
        quint8 given;
        bool overlay;
        // Only 0 depends on the overlay: without it 0 is stored as 2, while 1 and 2 pass
        // unchanged.
        quint8 stored;
    } cases[] = {{0, true, 0}, {0, false, 2}, {1, false, 1}, {1, true, 1}, {2, false, 2}, {2, true, 2}};
    for (const auto& c : cases)
        EXPECT_EQ(StoredUploadedOption(c.given, c.overlay), c.stored) << int(c.given) << " " << c.overlay;
}

TEST_F(TGBaseFileTest, UpdateStoresWhatTheOverlayAllows)
{
    QTemporaryDir programDir;
    // An empty folder makes sure that no companion is found, whatever is installed on the machine.
    vbplatform::setOverlayProgramDirForTests(programDir.path().toStdString());

    TGBase base = SampleBase(gate);
    base.uploadedOption = 0;
    ASSERT_TRUE(UpdateTGBaseFile(gate, base));
    // The update writes the stored value back into the caller's record, so memory and file agree.
    EXPECT_EQ(base.uploadedOption, 2) << "no companion installed: keep becomes move to Sent";
    TGBase back;
    ReadTGBaseFile(gate, "u1", back);
    EXPECT_EQ(back.uploadedOption, 2);

    const QString companion = programDir.path() + "/" + vbplatform::kOverlayCompanionName;
    WriteFile(companion, "#!/bin/sh\n");
    QFile::setPermissions(companion, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Set again because the first update turned it into 2, which would stay 2 even with the
    // overlay available.
    base.uploadedOption = 0;
    ASSERT_TRUE(UpdateTGBaseFile(gate, base));
    EXPECT_EQ(base.uploadedOption, 0);
    TGBase back2;
    ReadTGBaseFile(gate, "u1", back2);
    EXPECT_EQ(back2.uploadedOption, 0);
    // The folder is set for the whole process, so it is cleared for the tests that follow.
    vbplatform::setOverlayProgramDirForTests(std::string());
}

} // namespace
