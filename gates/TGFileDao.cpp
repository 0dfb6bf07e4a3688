/*
 * Stores a gate's file rows in SQLite and converts them to and from TGFile records. Construction
 * opens the database, asks for the write-ahead log and creates table and index. Full lists and
 * fileID lookups read through QSqlQuery, while matching against live entries scans raw SQLite rows
 * and probes a hash table built for that one call. Batch writes give the database object a
 * callback that binds one record at a time.
 */
#include "TGFileDao.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>
#include <QVariant>

#include <sqlite3.h>

#include <cstring>
#include <vector>

// The column order is relied on elsewhere: RowToFile and RawRowToFile read "select *" by position,
// and the live-file search passes positions 1, 2, 3 and 6. A column added in the middle would
// shift them. An existing table is left with the columns it has.
const char TGFileDao::kCreateTable[] =
    "create table if not exists tg_file(tgfid             text      primary key not null unique,"
    "tgfpath_Abs       text,tgftype           integer,tgfsize           bigint,lastModifiedTime  bigint,"
    "tgfstate          integer,tgPath            text,fileID            text,taskID            text,"
    "pkgID             text,projectID         text)";
// Upload events find their rows by fileID; an index leaves the rows as
// they are.
const char TGFileDao::kCreateFileIdIndex[] = "create index if not exists tg_file_fileID on tg_file(fileID)";

namespace {

const QString kSelectAll = QStringLiteral("select * from tg_file");
const QString kDelete = QStringLiteral("delete from tg_file where tgfid=?");
const QString kUpdate = QStringLiteral("update tg_file set tgfpath_Abs=?,tgftype=?,tgfsize=?,lastModifiedTime=?,"
                                       "tgfstate=?,tgPath=?,fileID=?,taskID=?,pkgID=?,projectID=? where tgfid=?");

// Columns by position, in the table's order.
TGFile* RowToFile(const QSqlQuery& q)
{
    auto* f = new TGFile();
    f->tgfid = q.value(0).toString();
    f->tgfpath_Abs = q.value(1).toString();
    f->tgftype = q.value(2).toInt();
    // SQLite integers are signed 64-bit. BindFields stores the size as qint64 and this cast
    // restores it, so the round trip keeps the same bits.
    f->tgfsize = static_cast<quint64>(q.value(3).toLongLong());
    f->lastModifiedTime = q.value(4).toLongLong();
    f->tgfstate = q.value(5).toInt();
    f->tgPath = q.value(6).toString();
    f->fileID = q.value(7).toString();
    f->taskID = q.value(8).toString();
    f->pkgID = q.value(9).toString();
    f->projectID = q.value(10).toString();
    return f;
}

// Binds columns 1 to 10 from position first on.
void BindFields(QSqlQuery& q, int first, const TGFile& f)
{
    // Ten values in table order without tgfid, which each caller binds itself: the insert has it
    // at 0 and passes first = 1, the update has it last at 10 and passes first = 0.
    q.bindValue(first + 0, f.tgfpath_Abs);
    q.bindValue(first + 1, int(f.tgftype));
    q.bindValue(first + 2, qint64(f.tgfsize));
    q.bindValue(first + 3, qint64(f.lastModifiedTime));
    q.bindValue(first + 4, int(f.tgfstate));
    q.bindValue(first + 5, f.tgPath);
    q.bindValue(first + 6, f.fileID);
    q.bindValue(first + 7, f.taskID);
    q.bindValue(first + 8, f.pkgID);
    q.bindValue(first + 9, f.projectID);
}

bool SameText(const QByteArray& a, const char* b, int length)
{
    // With length 0 memcmp is skipped, since b may then be null: SQLite gives a null pointer for a
    // NULL column, which thus equals an empty text.
    return a.size() == length && (length == 0 || std::memcmp(a.constData(), b, size_t(length)) == 0);
}

// The live entries in an open-addressing table keyed by path (UTF-8),
// type, size and gate; only the first entry of a key is found. The hash
// takes the path's length and its last bytes (where paths of one gate
// differ), the size and the type; equal candidates are compared in full.
class LiveEntryTable {
public:
    explicit LiveEntryTable(const QList<DispatchLiveFile*>& live)
    {
        // The capacity is a power of two and at least twice the number of entries, so a mask can
        // replace the modulo and free slots always remain to end a probe. For 20 entries it grows
        // 16, 32, 64 and the mask is 63.
        int capacity = 16;
        while (capacity < live.size() * 2)
            capacity *= 2;
        m_mask = capacity - 1;
        m_slots.assign(size_t(capacity), -1);
        m_entries.resize(size_t(live.size()));
        QString lastGate;
        QByteArray lastGateUtf8;
        for (int i = 0; i < live.size(); ++i) {
            const DispatchLiveFile* f = live.at(i);
            // A null entry takes no slot, but its place in m_entries stays, so indexes keep
            // matching those of live.
            if (f == nullptr)
                continue;
            // Neighbouring entries mostly share a gate, so its UTF-8 form is converted once and
            // shared. The isNull test forces the conversion for a first entry whose empty gate
            // already equals lastGate.
            if (f->tgPath != lastGate || lastGateUtf8.isNull()) {
                lastGate = f->tgPath;
                lastGateUtf8 = lastGate.toUtf8();
            }
            Entry& e = m_entries[size_t(i)];
            e = {f->path.toUtf8(), lastGateUtf8, f->type, f->size};
            const QByteArray& gate = e.gate;
            // A key already in the table is not entered again, so a lookup gives its first index
            // and m_count counts distinct keys.
            if (Find(e.path.constData(), e.path.size(), e.type, e.size,
                     [&](const QByteArray& other) { return other == gate; }) >= 0)
                continue;
            size_t slot = Hash(e.path.constData(), e.path.size(), e.type, e.size) & size_t(m_mask);
            while (m_slots[slot] >= 0)
                slot = (slot + 1) & size_t(m_mask);
            m_slots[slot] = i;
            ++m_count;
        }
    }
    bool IsEmpty() const { return m_count == 0; }

    // Index of the first live entry with these values, -1 when none;
    // sameGate tells whether an entry's gate (UTF-8) is the row's.
    template <typename SameGate>
    int Find(const char* path, int pathLength, qint32 type, quint64 size, const SameGate& sameGate) const
    {
        // Linear probing from the hashed slot, wrapping at the end. A slot holding -1 ends the
        // search, which works because entries are never taken out.
        for (size_t slot = Hash(path, pathLength, type, size) & size_t(m_mask); m_slots[slot] >= 0;
             slot = (slot + 1) & size_t(m_mask)) {
            const int i = m_slots[slot];
            const Entry& e = m_entries[size_t(i)];
            // The cheap number comparisons come first and sameGate last, so a row's gate text is
            // fetched only when all else is equal.
            if (e.size == size && e.type == type && SameText(e.path, path, pathLength) && sameGate(e.gate))
                return i;
        }
        return -1;
    }

private:
    struct Entry {
        QByteArray path;
        QByteArray gate;
        qint32 type = 0;
        quint64 size = 0;
    };
    static size_t Hash(const char* path, int length, qint32 type, quint64 size)
    {
        // A 10-byte path is hashed whole, a 100-byte path by bytes 76 to 99. Paths that differ
        // only before those bytes still hash alike if length, size and type agree, and Find tells
        // them apart.
        const int tail = qMin(length, 24);
        size_t h = size_t(length) * 0x9e3779b97f4a7c15ULL;
        for (int k = length - tail; k < length; ++k)
            h = (h ^ static_cast<unsigned char>(path[k])) * 0x100000001b3ULL;
        h ^= size_t(size) * 0xff51afd7ed558ccdULL;
        h ^= size_t(type);
        // Slots are chosen by the low bits alone, so higher bits are folded down into them.
        return h ^ (h >> 29);
    }

    // m_entries runs parallel to the live list; m_slots holds indexes into it, or -1 for a free
    // slot.
    std::vector<Entry> m_entries;
    std::vector<int> m_slots;
    int m_mask = 0;
    int m_count = 0;
};

QString Text(sqlite3_stmt* row, int column)
{
    // The text is fetched before its length, because sqlite3_column_text may convert the value to
    // UTF-8 and sqlite3_column_bytes then counts the converted bytes.
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
    return text != nullptr ? QString::fromUtf8(text, sqlite3_column_bytes(row, column)) : QString();
}

// The raw-statement twin of RowToFile; both must follow the same column order.
TGFile* RawRowToFile(sqlite3_stmt* row)
{
    auto* f = new TGFile();
    f->tgfid = Text(row, 0);
    f->tgfpath_Abs = Text(row, 1);
    f->tgftype = sqlite3_column_int(row, 2);
    f->tgfsize = static_cast<quint64>(sqlite3_column_int64(row, 3));
    f->lastModifiedTime = sqlite3_column_int64(row, 4);
    f->tgfstate = sqlite3_column_int(row, 5);
    f->tgPath = Text(row, 6);
    f->fileID = Text(row, 7);
    f->taskID = Text(row, 8);
    f->pkgID = Text(row, 9);
    f->projectID = Text(row, 10);
    return f;
}

} // namespace

TGFileDao::TGFileDao(const QString& databaseFile)
{
    SetDatabase(databaseFile);
}

TGFileDao::~TGFileDao() = default;

void TGFileDao::SetDatabase(const QString& databaseFile)
{
    qDebug() << "TGFileDao::SetDatabase" << databaseFile;
    m_db.Open(databaseFile);
    // With no open database there is nothing to set up, and the constructor reports no error.
    if (!m_db.IsOpen())
        return;
    // Every upload event writes rows; a synced commit each would cost
    // more than the upload of a small file.
    m_db.UseWriteAheadLog();
    CreateTableOnLocalDB();
}

void TGFileDao::CreateTableOnLocalDB()
{
    m_db.Exec(QString::fromLatin1(kCreateTable));
    m_db.Exec(QString::fromLatin1(kCreateFileIdIndex));
}

bool TGFileDao::RemoveDatabaseFiles(const QString& databaseFile)
{
    bool gone = true;
    // The empty suffix stands for the database file itself. A file that is absent counts as gone,
    // and one that cannot be removed does not keep the others from being tried.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const QString path = databaseFile + QLatin1String(suffix);
        if (QFileInfo::exists(path) && !QFile::remove(path))
            gone = false;
    }
    return gone;
}

bool TGFileDao::SearchTGFile(QList<TGFile*>* out)
{
    return m_db.Select(kSelectAll, {}, [out](const QSqlQuery& q) {
        out->append(RowToFile(q));
        return true;
    }) > 0;
}

bool TGFileDao::SearchTGFile(const QString& fileID, QList<TGFile*>* out)
{
    bool found = false;
    m_db.Select(QStringLiteral("select * from tg_file where fileID = ?"), {fileID}, [&](const QSqlQuery& q) {
        out->append(RowToFile(q));
        found = true;
        return false;  // the first row only
    });
    return found;
}

int TGFileDao::ScanForLiveFiles(const char* sql, int pathColumn, int typeColumn, int sizeColumn, int gateColumn,
                                const QList<DispatchLiveFile*>& live,
                                const std::function<void(sqlite3_stmt*, int)>& onMatch)
{
    // A hash table of the live entries instead of walking them for every
    // row, and the rows' texts looked at where SQLite holds them (UTF-8),
    // without copying: with "keep" the table only grows, and detection
    // runs every few seconds per gate.
    LiveEntryTable table(live);
    return m_db.SelectRaw(sql, [&](sqlite3_stmt* row) {
        // Without any live key the row's columns need not be read, but the scan goes on, because
        // the callers' answer depends on the rows read and not on the matches.
        if (table.IsEmpty())
            return true;
        // SQLite owns these bytes and they last only until the statement moves on, so path must
        // not be kept beyond this callback.
        const char* path = reinterpret_cast<const char*>(sqlite3_column_text(row, pathColumn));
        const int pathLength = sqlite3_column_bytes(row, pathColumn);
        const qint32 type = sqlite3_column_int(row, typeColumn);
        const quint64 size = static_cast<quint64>(sqlite3_column_int64(row, sizeColumn));
        const int i = table.Find(path, pathLength, type, size, [&](const QByteArray& gateUtf8) {
            const char* gate = reinterpret_cast<const char*>(sqlite3_column_text(row, gateColumn));
            return SameText(gateUtf8, gate, sqlite3_column_bytes(row, gateColumn));
        });
        if (i >= 0)
            onMatch(row, i);
        return true;
    });
}

bool TGFileDao::SearchTGFile(const QList<DispatchLiveFile*>& live, QList<TGFile*>* out)
{
    // The positions are path, type, size and gate in the full table. The answer can be true with
    // nothing appended, when the table has rows but none matches.
    return ScanForLiveFiles("select * from tg_file", 1, 2, 3, 6, live,
                            [out](sqlite3_stmt* row, int) { out->append(RawRowToFile(row)); }) > 0;
}

bool TGFileDao::CountKnownFiles(const QList<DispatchLiveFile*>& live, QVector<int>* rowCounts)
{
    // Sized to live before the scan, so each index passed to the callback is in range. With live
    // entries A, B, A and two rows equal to A, the counts become 2, 0, 0.
    rowCounts->fill(0, live.size());
    // The narrower select renumbers the columns, hence 0 to 3 here instead of the table's own
    // positions.
    return ScanForLiveFiles("select tgfpath_Abs,tgftype,tgfsize,tgPath from tg_file", 0, 1, 2, 3, live,
                            [rowCounts](sqlite3_stmt*, int i) { ++(*rowCounts)[i]; }) > 0;
}

bool TGFileDao::InsertTGFile(const QList<TGFile*>* files)
{
    if (files == nullptr)
        return false;
    return m_db.WriteEach(
        QStringLiteral("insert into tg_file(tgfid,tgfpath_Abs,tgftype,tgfsize,lastModifiedTime,tgfstate,tgPath,fileID,"
                       "taskID,pkgID,projectID) values(?,?,?,?,?,?,?,?,?,?,?)"),
        files->size(), [files](QSqlQuery& q, int i) {
            const TGFile* f = files->at(i);
            // Returning false marks this record as bad; the remaining ones are still written.
            if (f == nullptr)
                return false;
            q.bindValue(0, f->tgfid);
            BindFields(q, 1, *f);
            return true;
        });
}

bool TGFileDao::UpdateTGFile(const QList<TGFile*>* files)
{
    if (files == nullptr)
        return false;
    return m_db.WriteEach(kUpdate, files->size(), [files](QSqlQuery& q, int i) {
        const TGFile* f = files->at(i);
        if (f == nullptr)
            return false;
        BindFields(q, 0, *f);
        // Position 10 is the tgfid of the where clause, after the ten set values at 0 to 9. The
        // tgfid itself is never changed by an update.
        q.bindValue(10, f->tgfid);
        return true;
    });
}

bool TGFileDao::UpdateTGFile(const TGFile* file)
{
    if (file == nullptr)
        return false;
    // The values are listed in the order of BindFields, followed by tgfid; a change to kUpdate has
    // to be made in both places.
    return m_db.Exec(kUpdate, {file->tgfpath_Abs, int(file->tgftype), qint64(file->tgfsize),
                               qint64(file->lastModifiedTime), int(file->tgfstate), file->tgPath, file->fileID,
                               file->taskID, file->pkgID, file->projectID, file->tgfid});
}

bool TGFileDao::DeleteTGFile(const QString& tgfid)
{
    return m_db.Exec(kDelete, {tgfid});
}

bool TGFileDao::DeleteTGFiles(const QList<TGFile*>* files)
{
    if (files == nullptr)
        return false;
    return m_db.WriteEach(kDelete, files->size(), [files](QSqlQuery& q, int i) {
        const TGFile* f = files->at(i);
        if (f == nullptr)
            return false;
        q.bindValue(0, f->tgfid);
        return true;
    });
}

bool TGFileDao::WriteTGFiles(const QList<TGFileWrite>& writes)
{
    // Both statements stay at hand for the whole batch. The callback binds one of them and returns
    // its position in the list, 0 for kUpdate and 1 for kDelete, so reordering the list means
    // changing these numbers too.
    return m_db.WriteEachOf({kUpdate, kDelete}, writes.size(), [&writes](const QVector<QSqlQuery*>& q, int i) {
        const TGFileWrite& w = writes.at(i);
        if (w.kind == TGFileWrite::Delete) {
            // A deletion uses nothing of the row but its tgfid, so the other fields may be left
            // unset.
            q[1]->bindValue(0, w.row.tgfid);
            return 1;
        }
        BindFields(*q[0], 0, w.row);
        q[0]->bindValue(10, w.row.tgfid);
        return 0;
    });
}
