/*
 * Opens the task database through Qt, brings its tables and indexes up to date, and takes the raw
 * SQLite handle on which the prepared statements run. Statements are built on first use and
 * dropped before their connection closes. InTransaction wraps writes so that they are kept or
 * undone as a whole. The lookup of a downloaded file uses a separate connection to the other
 * database, opened and removed within each call.
 */
#include "HalvoDao.h"

#include "DaoRows.h"

#include <sqlite3.h>

#include <QDebug>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

// Qt keeps connection names in one registry for the whole process, so they must be unique there.
const char kTaskConnection[] = "qt_sql_taskrecord_connection";
const char kFileConnection[] = "qt_sql_filerecord_connection";

// The usual connection name, or a numbered one while another store of this
// process holds it (tests and tools may open two stores at once).
QString FreeConnectionName(const char* base)
{
    QString name = QString::fromLatin1(base);
    // While the base name is taken, the next store gets the suffix _1, and the one after that _2.
    for (int n = 1; QSqlDatabase::contains(name); ++n)
        name = QString::fromLatin1(base) + QLatin1Char('_') + QString::number(n);
    return name;
}

} // namespace

HalvoDao::HalvoDao(QString const& taskDbPath, QString const& fileRecordDbPath)
    : m_fileRecordDbPath(fileRecordDbPath)
{
    SetDatabase(taskDbPath);
}

HalvoDao::~HalvoDao()
{
    DropStatements();
    // Read first, because the name is lost once m_db is reset.
    const QString name = m_db.connectionName();
    m_db.close();
    // Qt expects no QSqlDatabase object to refer to a connection when it is removed, so the member
    // lets go first.
    m_db = QSqlDatabase();
    if (!name.isEmpty())
        QSqlDatabase::removeDatabase(name);
}

void HalvoDao::SetDatabase(QString const& path)
{
    DropStatements();
    // On a repeated call the previous connection is closed and removed before a new name is
    // chosen, which frees the usual name for reuse.
    if (!m_taskConnName.isEmpty()) {
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_taskConnName);
    }
    m_taskConnName = FreeConnectionName(kTaskConnection);
    m_fileConnName = FreeConnectionName(kFileConnection);
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_taskConnName);
    m_db.setDatabaseName(path);
    if (!m_db.open()) {
        qDebug() << "open local db: " << path << " failed" << m_db.lastError().text();
        // m_raw is still null here, so Statements() answers null for a database that failed to
        // open.
        return;
    }
    // Also for a file that already exists: one left empty or half made (a
    // crash while it was created) would otherwise never get its tables.
    CreateTableOnLocalDB();
    // A table just created already has the column, so only an older one is altered.
    if (!check_fileNumFile_column_exists_in_dispatch_task_table())
        add_fileNumFile_column_to_dispatch_task_table();
    EnsureIndexes();
    const QVariant handle = m_db.driver()->handle();
    // The variant holds a pointer to the handle type, hence the extra dereference. The type name
    // is checked first because the cast itself checks nothing; on a mismatch m_raw stays null.
    if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0)
        m_raw = *static_cast<sqlite3* const*>(handle.constData());
}

dao_rows::TaskStatements* HalvoDao::Statements()
{
    if (!m_raw || !m_db.isOpen())
        return nullptr;
    // The pointer handed out stays valid until DropStatements, so it must not be kept across a
    // change of database.
    if (!m_statements)
        m_statements = std::make_unique<dao_rows::TaskStatements>(m_raw);
    return m_statements.get();
}

// Statements are finalized before their connection closes.
void HalvoDao::DropStatements()
{
    m_statements.reset();
    m_raw = nullptr;
    // The count belongs to the database being left, so it is marked unknown.
    m_finishedCount = -1;
}

// A table that is there already keeps its rows and its own statement (an
// older dispatch_task gains fileNumFile afterwards).
void HalvoDao::CreateTableOnLocalDB()
{
    // The key (fileID, task_id) lets one file belong to several tasks, but only once to each.
    static const char* const kSchema[] = {
        "create table if not exists dispatch_task(task_id             text      primary key not null unique,"
        "task_name           text,task_type           integer,task_size           bigint,"
        "task_buildTime      integer,task_startTime      integer,task_finishTime     integer,"
        "task_totalPauseTime bigint,pkgID               text,title               text,"
        "projectID           text,projectName         text,fileNum             integer,"
        "tgPath              text,delete_tag          integer,fileNumFile         integer)",
        "create table if not exists dispatch_file(fileID               text      not null,"
        "fileComposition      integer,fileName             text,fileType             integer,"
        "fileSize             bigint,filePath             text,filePath_Abs         text,"
        "pkgID                text,title                text,projectID            text,"
        "projectName          text,fileState            integer,file_startTime       integer,"
        "file_finishTime      integer,file_totalPauseTime  bigint,"
        "task_id              text     not null references dispatch_task(task_id),"
        "delete_tag           integer,primary key(fileID, task_id))",
        "create table if not exists small_file(id                   integer primary key not null unique,"
        "file_abs             text,file_path            text,file_size            bigint,"
        "file_mode            integer,combination_fname    text,cursor               integer,"
        "delete_tag           integer)",
    };
    // One statement per exec, since Qt's SQLite driver does not run several from one string.
    for (const char* sql : kSchema) {
        QSqlQuery q(m_db);
        q.exec(QString::fromLatin1(sql));
    }
}

// Paging finished tasks and reading a task's files would otherwise scan the
// whole tables; indexes leave the row format untouched.
void HalvoDao::EnsureIndexes()
{
    // In the first index delete_tag leads, so rows with one tag lie together, already ordered by
    // finish time.
    static const char* const kIndexes[] = {
        "create index if not exists dispatch_task_finish on dispatch_task(delete_tag, task_finishTime)",
        "create index if not exists dispatch_file_task on dispatch_file(task_id)",
        "create index if not exists small_file_container on small_file(combination_fname)",
    };
    for (const char* sql : kIndexes) {
        QSqlQuery q(m_db);
        q.exec(QString::fromLatin1(sql));
    }
}

bool HalvoDao::check_fileNumFile_column_exists_in_dispatch_task_table()
{
    QSqlQuery q(m_db);
    // sqlite_master keeps each table's create text, and SQLite updates that text when a column is
    // added, so a migrated table is recognised at the next open. A failed query counts as a
    // missing column.
    if (!q.exec(QStringLiteral("select * from sqlite_master where name='dispatch_task' and sql like '%fileNumFile%'")))
        return false;
    return q.next();
}

bool HalvoDao::add_fileNumFile_column_to_dispatch_task_table()
{
    QSqlQuery q(m_db);
    // Rows already stored read as null in the new column.
    q.exec(QStringLiteral("alter table dispatch_task add column fileNumFile integer"));
    return true;
}

bool HalvoDao::InTransaction(const std::function<bool()>& body)
{
    // SQLite does not nest transactions, so a body that called InTransaction again would get false
    // from the inner call.
    if (!m_db.isOpen() || !m_db.transaction())
        return false;
    if (!body()) {
        m_db.rollback();
        return false;
    }
    if (!m_db.commit()) {
        // A failed commit, for instance on a busy database, can leave the transaction open;
        // without the rollback the next one could not begin.
        m_db.rollback();
        return false;
    }
    return true;
}

void HalvoDao::SearchDispatchFile(QString const& fileId, QString& path)
{
    // Held for the whole lookup, because calls on this store share one connection name.
    std::unique_lock<std::mutex> lock(m_mutex);
    if (QSqlDatabase::contains(m_fileConnName))
        QSqlDatabase::removeDatabase(m_fileConnName);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_fileConnName);
        db.setDatabaseName(m_fileRecordDbPath);
        // The library owns this file: never create or change it.
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (!db.open()) {
            qDebug() << "_dbConn_file_record.open() failed";
        } else {
            QSqlQuery q(db);
            q.prepare(QStringLiteral("select * from file_download where File_ID=?"));
            q.bindValue(0, fileId);
            if (q.exec() && q.next()) {
                // Columns are read by position from select *, so this depends on the column order
                // of file_download.
                const int flag = q.value(1).toInt();
                const QString where = q.value(8).toString();
                const int state = q.value(21).toInt();
                // With where "/d/" and id "f1", a state other than 2 gives "/d/f1.halvo". In state
                // 2, a nonzero flag cuts "/d/set/x" back to "/d/set/", and flag 0 returns where as
                // stored.
                if (state != 2) {
                    path = where + fileId + QStringLiteral(".halvo");
                } else if (flag != 0) {
                    const int slash = where.lastIndexOf(QLatin1Char('/'));
                    path = slash >= 0 ? where.left(slash + 1) : where;
                } else {
                    path = where;
                }
            }
            q.finish();
            db.close();
        }
    }
    // Outside the block, so that db and the query are already destroyed when the connection is
    // removed.
    QSqlDatabase::removeDatabase(m_fileConnName);
}
