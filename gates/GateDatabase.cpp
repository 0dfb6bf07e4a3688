/*
 * Runs SQL statements on one SQLite connection from the pool and reports failures as return values
 * and warnings. Exec, Select, SelectRaw and WriteEachOf hold m_mutex from start to finish,
 * callbacks included, so a callback that calls one of them on the same object would deadlock. Open
 * has to come first; without an open connection these methods fail. Batches go through one
 * transaction, and WriteEach is the single-statement case of WriteEachOf.
 */
#include "GateDatabase.h"

#include <QDebug>
#include <QSqlDriver>
#include <QSqlError>
#include <QVariant>

#include <sqlite3.h>

#include <memory>
#include <utility>
#include <vector>

#include "ConnectionPool.h"

GateDatabase::~GateDatabase()
{
    m_db.close();
    // The member is emptied as its handle is passed on, so this object holds no copy of the
    // connection when closeConnection runs.
    ConnectionPool::closeConnection(std::exchange(m_db, QSqlDatabase()));
}

void GateDatabase::Open(const QString& databaseFile)
{
    m_db = ConnectionPool::openConnection(databaseFile);
}

// The caller holds m_mutex, which is not recursive, so Run does not lock it. Values are bound by
// position, in list order.
bool GateDatabase::Run(QSqlQuery& q, const QString& sql, const QVariantList& binds)
{
    if (!m_db.isOpen()) {
        qWarning() << "gate database: no open connection for" << sql;
        return false;
    }
    if (!q.prepare(sql)) {
        qWarning() << "gate database: cannot prepare" << sql << q.lastError().text();
        return false;
    }
    for (const QVariant& v : binds)
        q.addBindValue(v);
    if (!q.exec()) {
        qWarning() << "gate database: statement failed" << sql << q.lastError().text();
        return false;
    }
    return true;
}

bool GateDatabase::Exec(const QString& sql, const QVariantList& binds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QSqlQuery q(m_db);
    return Run(q, sql, binds);
}

int GateDatabase::Select(const QString& sql, const QVariantList& binds,
                         const std::function<bool(const QSqlQuery&)>& onRow)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QSqlQuery q(m_db);
    q.setForwardOnly(true);
    if (!Run(q, sql, binds))
        return -1;
    int rows = 0;
    while (q.next()) {
        // Counted before the callback, so the row that stops the loop is included: a stop on the
        // third row returns 3, and 0 means that nothing matched.
        ++rows;
        if (!onRow(q))
            break;
    }
    return rows;
}

int GateDatabase::SelectRaw(const char* sql, const std::function<bool(sqlite3_stmt*)>& onRow)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_db.isOpen()) {
        qWarning() << "gate database: no open connection for" << sql;
        return -1;
    }
    const QVariant handle = m_db.driver()->handle();
    // The cast below reads the variant's raw storage as a sqlite3 pointer, so the type name has to
    // match first.
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0) {
        qWarning() << "gate database: no SQLite handle for" << sql;
        return -1;
    }
    sqlite3* db = *static_cast<sqlite3* const*>(handle.constData());
    sqlite3_stmt* stmt = nullptr;
    if (db == nullptr || sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        qWarning() << "gate database: cannot prepare" << sql << (db != nullptr ? sqlite3_errmsg(db) : "");
        sqlite3_finalize(stmt);
        return -1;
    }
    int rows = 0;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        ++rows;
        if (!onRow(stmt)) {
            // A stop by the callback is no error; left at SQLITE_ROW, rc would turn the result
            // into -1 below.
            rc = SQLITE_DONE;
            break;
        }
    }
    // Rows already handed to onRow are not taken back when a later step fails.
    if (rc != SQLITE_DONE) {
        qWarning() << "gate database: statement failed" << sql << sqlite3_errmsg(db);
        rows = -1;
    }
    sqlite3_finalize(stmt);
    return rows;
}

bool GateDatabase::WriteEach(const QString& sql, int count, const std::function<bool(QSqlQuery&, int)>& bind)
{
    return WriteEachOf({sql}, count, [&bind](const QVector<QSqlQuery*>& queries, int i) {
        return bind(*queries.first(), i) ? 0 : -1;
    });
}

bool GateDatabase::WriteEachOf(const QStringList& statements, int count,
                               const std::function<int(const QVector<QSqlQuery*>&, int)>& bind)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only a warning names the statements.
    auto what = [&statements] { return statements.join(QStringLiteral("; ")); };
    if (!m_db.isOpen()) {
        qWarning() << "gate database: no open connection for" << what();
        return false;
    }
    if (!m_db.transaction()) {
        qWarning() << "gate database: cannot begin a transaction" << m_db.lastError().text();
        return false;
    }
    bool all = true;
    {
        // The queries are destroyed at the end of this scope, before the commit, so none of these
        // prepared statements is still active on the connection then.
        std::vector<std::unique_ptr<QSqlQuery>> owned;
        QVector<QSqlQuery*> queries;
        for (const QString& sql : statements) {
            owned.push_back(std::make_unique<QSqlQuery>(m_db));
            queries.append(owned.back().get());
            if (!owned.back()->prepare(sql)) {
                qWarning() << "gate database: cannot prepare" << sql << owned.back()->lastError().text();
                all = false;
            }
        }
        // One statement that cannot be prepared means that no record is written at all.
        const int records = all ? count : 0;
        for (int i = 0; i < records; ++i) {
            const int which = bind(queries, i);
            // A refused record does not stop the rest: of five records with the third refused, the
            // other four are still executed and committed, and the result is false.
            if (which < 0 || which >= queries.size()) {
                qWarning() << "gate database: record" << i << "cannot be written by" << what();
                all = false;
                continue;
            }
            if (!queries.at(which)->exec()) {
                qWarning() << "gate database: record" << i << "failed" << statements.at(which)
                           << queries.at(which)->lastError().text();
                all = false;
            }
        }
    }
    if (!m_db.commit()) {
        qWarning() << "gate database: commit failed" << m_db.lastError().text();
        m_db.rollback();
        return false;
    }
    return all;
}

bool GateDatabase::UseWriteAheadLog()
{
    QString mode;
    Select(QStringLiteral("pragma journal_mode=WAL"), {}, [&mode](const QSqlQuery& q) {
        mode = q.value(0).toString();
        return false;
    });
    if (mode.compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0) {
        qWarning() << "gate database: the write-ahead log is not available, journal" << mode;
        return false;
    }
    return Exec(QStringLiteral("pragma synchronous=NORMAL"));
}
