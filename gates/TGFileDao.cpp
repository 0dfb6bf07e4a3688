#include "TGFileDao.h"

#include <QDebug>
#include <QSet>
#include <QSqlQuery>
#include <QVariant>

#include "LiveFileKey.h"

const char TGFileDao::kCreateTable[] =
    "create table if not exists tg_file(tgfid             text      primary key not null unique,"
    "tgfpath_Abs       text,tgftype           integer,tgfsize           bigint,lastModifiedTime  bigint,"
    "tgfstate          integer,tgPath            text,fileID            text,taskID            text,"
    "pkgID             text,projectID         text)";

namespace {

const QString kSelectAll = QStringLiteral("select * from tg_file");
const QString kUpdate = QStringLiteral("update tg_file set tgfpath_Abs=?,tgftype=?,tgfsize=?,lastModifiedTime=?,"
                                       "tgfstate=?,tgPath=?,fileID=?,taskID=?,pkgID=?,projectID=? where tgfid=?");

// Columns by position, in the table's order.
TGFile* RowToFile(const QSqlQuery& q)
{
    auto* f = new TGFile();
    f->tgfid = q.value(0).toString();
    f->tgfpath_Abs = q.value(1).toString();
    f->tgftype = q.value(2).toInt();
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

} // namespace

TGFileDao::TGFileDao(const QString& databaseFile)
{
    SetDatabase(databaseFile);
}

TGFileDao::~TGFileDao() = default;

void TGFileDao::SetDatabase(const QString& databaseFile)
{
    qDebug() << "TGFileDao::SetDatabase" << databaseFile;
    m_db.Open(databaseFile, QString::fromLatin1(kCreateTable));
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

bool TGFileDao::SearchTGFile(const QList<DispatchLiveFile*>& live, QList<TGFile*>* out)
{
    // A hash of the live entries instead of walking them for every row:
    // with "keep" the table only grows, and detection runs every few
    // seconds per gate.
    QSet<LiveFileKey> keys;
    keys.reserve(live.size());
    for (const DispatchLiveFile* f : live) {
        if (f != nullptr)
            keys.insert(LiveFileKey::Of(*f));
    }
    LiveFileKey key;
    const int rows = m_db.Select(kSelectAll, {}, [&](const QSqlQuery& q) {
        if (keys.isEmpty())
            return true;
        key.path = q.value(1).toString();
        key.type = q.value(2).toInt();
        key.size = static_cast<quint64>(q.value(3).toLongLong());
        key.tgPath = q.value(6).toString();
        if (keys.contains(key))
            out->append(RowToFile(q));
        return true;
    });
    return rows > 0;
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
        q.bindValue(10, f->tgfid);
        return true;
    });
}

bool TGFileDao::UpdateTGFile(const TGFile* file)
{
    if (file == nullptr)
        return false;
    return m_db.Exec(kUpdate, {file->tgfpath_Abs, int(file->tgftype), qint64(file->tgfsize),
                               qint64(file->lastModifiedTime), int(file->tgfstate), file->tgPath, file->fileID,
                               file->taskID, file->pkgID, file->projectID, file->tgfid});
}

bool TGFileDao::DeleteTGFile(const QString& tgfid)
{
    return m_db.Exec(QStringLiteral("delete from tg_file where tgfid=?"), {tgfid});
}

bool TGFileDao::DeleteTGFiles(const QList<TGFile*>* files)
{
    if (files == nullptr)
        return false;
    return m_db.WriteEach(QStringLiteral("delete from tg_file where tgfid=?"), files->size(), [files](QSqlQuery& q, int i) {
        const TGFile* f = files->at(i);
        if (f == nullptr)
            return false;
        q.bindValue(0, f->tgfid);
        return true;
    });
}
