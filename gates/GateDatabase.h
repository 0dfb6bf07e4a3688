// One gate database as its access objects use it: a connection borrowed
// from the ConnectionPool and the mutex that serialises every statement on
// it, so the connection is never used by two threads at once. Statements
// are always prepared with bound values; every failure is logged.
#pragma once

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVector>

#include <functional>
#include <mutex>

struct sqlite3_stmt;

class GateDatabase {
public:
    GateDatabase() = default;
    // Closes the connection and gives it back to the pool.
    ~GateDatabase();
    GateDatabase(const GateDatabase&) = delete;
    GateDatabase& operator=(const GateDatabase&) = delete;

    // Borrows a connection for databaseFile (creating the file when
    // missing). Runs before the object is shared.
    void Open(const QString& databaseFile);
    bool IsOpen() const { return m_db.isOpen(); }

    // Runs one statement; false when it could not run.
    bool Exec(const QString& sql, const QVariantList& binds = QVariantList());
    // Runs a query and hands every row to onRow; the number of rows read,
    // -1 when the query could not run.
    int Select(const QString& sql, const QVariantList& binds, const std::function<bool(const QSqlQuery&)>& onRow);
    // Runs a query straight on SQLite and hands every row to onRow, texts
    // as SQLite holds them (UTF-8, no conversion): for scans of big tables
    // where most rows are only looked at. The number of rows read, -1 when
    // the query could not run.
    int SelectRaw(const char* sql, const std::function<bool(sqlite3_stmt*)>& onRow);
    // One transaction running the prepared sql once per record: bind
    // (false for a record that cannot be bound) fills the values of record
    // i. A failing record is logged and does not stop the others; true
    // only when every record was written and the commit succeeded.
    bool WriteEach(const QString& sql, int count, const std::function<bool(QSqlQuery&, int)>& bind);
    // As WriteEach with several statements, each prepared once: bind fills
    // record i into one of them and answers its index in statements (-1
    // for a record that cannot be bound). Records run in order.
    bool WriteEachOf(const QStringList& statements, int count,
                     const std::function<int(const QVector<QSqlQuery*>&, int)>& bind);
    // Write-ahead log, with commits synced only at checkpoints: a crash of
    // the program loses no commit, a power cut may lose the last ones.
    // False when the file keeps another journal.
    bool UseWriteAheadLog();

private:
    bool Run(QSqlQuery& q, const QString& sql, const QVariantList& binds);

    std::mutex m_mutex;
    QSqlDatabase m_db;
};
