/*
 * Keeps gate records in one SQL table reached through GateDatabase. Constructing the object opens
 * the file and sees to the table; after that each method runs a single statement and turns its
 * outcome into a bool. Updates find a gate by tgPath while uniqueness rests on tgID, so one path
 * may occur in several rows and the delete_tag condition picks the live ones.
 */
#include "TGRecordDao.h"

#include <QDebug>
#include <QSqlQuery>
#include <QVariant>

// The column order matters: SearchTGRecord selects * and reads the values by position.
const char TGRecordDao::kCreateTable[] =
    "create table if not exists tg_record(tgID             text      primary key not null unique,"
    "tgPath           text,ownerID          text,buildTime        bigint,enable           integer,"
    "delete_tag       integer)";

TGRecordDao::TGRecordDao(const QString& databaseFile)
{
    SetDatabase(databaseFile);
}

TGRecordDao::~TGRecordDao() = default;

void TGRecordDao::SetDatabase(const QString& databaseFile)
{
    qDebug() << "TGRecordDao::SetDatabase" << databaseFile;
    m_db.Open(databaseFile);
    if (m_db.IsOpen())
        CreateTableOnLocalDB();
}

void TGRecordDao::CreateTableOnLocalDB()
{
    m_db.Exec(QString::fromLatin1(kCreateTable));
}

bool TGRecordDao::SearchTGRecord(QList<TGRecord*>* out)
{
    const int rows = m_db.Select(QStringLiteral("select * from tg_record where delete_tag = 0 order by buildTime desc"),
                                 {}, [out](const QSqlQuery& q) {
                                     auto* r = new TGRecord();
                                     r->tgID = q.value(0).toString();
                                     r->tgPath = q.value(1).toString();
                                     r->ownerID = q.value(2).toString();
                                     r->buildTime = q.value(3).toLongLong();
                                     r->enable = q.value(4).toInt();
                                     // The where clause admits only 0, so column 5 is not read.
                                     r->delete_tag = 0;
                                     out->append(r);
                                     return true;
                                 });
    // False also covers a list with no live gates, so it does not by itself mean an error.
    return rows > 0;
}

bool TGRecordDao::InsertTGRecord(const TGRecord* record)
{
    if (record == nullptr)
        return false;
    // tgID is the primary key, so an id still held by a deleted row is refused too.
    return m_db.Exec(
        QStringLiteral("insert into tg_record(tgID,tgPath,ownerID,buildTime,enable,delete_tag) values(?,?,?,?,?,?)"),
        {record->tgID, record->tgPath, record->ownerID, qint64(record->buildTime), int(record->enable), 0});
}

bool TGRecordDao::HasTGID(const QString& tgID)
{
    // The test is != 0 rather than > 0, so a negative result counts as an id already taken.
    return m_db.Select(QStringLiteral("select 1 from tg_record where tgID=? limit 1"), {tgID},
                       [](const QSqlQuery&) { return true; }) != 0;
}

bool TGRecordDao::EnableTGRecord(const QString& tgPath)
{
    return m_db.Exec(QStringLiteral("update tg_record set enable=1 where tgPath=? and delete_tag=0"), {tgPath});
}

bool TGRecordDao::DisableTGRecord(const QString& tgPath)
{
    return m_db.Exec(QStringLiteral("update tg_record set enable=0 where tgPath=? and delete_tag=0"), {tgPath});
}

bool TGRecordDao::DeleteTGRecord(const QString& tgPath)
{
    return m_db.Exec(QStringLiteral("update tg_record set delete_tag = 1 where tgPath=? and delete_tag=0"), {tgPath});
}
