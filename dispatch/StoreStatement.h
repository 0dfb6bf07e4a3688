// A prepared statement of the task store on the raw SQLite connection under
// Qt's driver. It is prepared on first use and kept for the connection's
// life, and values are bound straight from the records, so writing or
// reading many rows prepares nothing again and makes no QVariant per value.
#pragma once

#include <QString>

#include <cstdint>

struct sqlite3;
struct sqlite3_stmt;

class StoreStatement {
public:
    StoreStatement(sqlite3* db, const char* sql) : m_db(db), m_sql(sql) {}
    ~StoreStatement();
    StoreStatement(const StoreStatement&) = delete;
    StoreStatement& operator=(const StoreStatement&) = delete;

    // Ready for new values (prepared, reset, bindings cleared); false when
    // the statement cannot be prepared.
    bool Start();
    // Binds by 0-based index. A null string binds NULL. The text is not
    // copied: it must stay alive and unchanged until Run() or the end of
    // the reading.
    void Bind(int index, const QString& text);
    void Bind(int index, int64_t value);

    // Steps a write to its end; false on any failed bind or step.
    bool Run();
    // Steps a read: true while a row is there.
    bool Next();
    // Ends a read early, releasing the statement's hold on the database.
    void Finish();

    QString Text(int column) const;
    int64_t Int(int column) const;
    bool IsNull(int column) const;

private:
    sqlite3* m_db;
    const char* m_sql;
    sqlite3_stmt* m_stmt = nullptr;
    bool m_ok = false;
};
