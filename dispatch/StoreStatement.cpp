/*
 * Runs one SQL statement many times. Start() opens each round, Bind() fills in values, then Run()
 * writes or Next() reads row by row. The shared m_ok flag carries a failure forward, so callers
 * need not check each bind.
 */
#include "StoreStatement.h"

#include <sqlite3.h>

StoreStatement::~StoreStatement()
{
    sqlite3_finalize(m_stmt);
}

bool StoreStatement::Start()
{
    if (!m_stmt) {
        if (!m_db || sqlite3_prepare_v3(m_db, m_sql, -1, SQLITE_PREPARE_PERSISTENT, &m_stmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(m_stmt);
            m_stmt = nullptr;
            return m_ok = false;
        }
    } else {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
    return m_ok = true;
}

void StoreStatement::Bind(int index, const QString& text)
{
    if (!m_ok)
        return;
    // SQLite numbers parameters from 1, and the length is in bytes: "abc" is 6 in UTF-16.
    const int rc = text.isNull()
        ? sqlite3_bind_null(m_stmt, index + 1)
        : sqlite3_bind_text16(m_stmt, index + 1, text.utf16(), text.size() * 2, SQLITE_STATIC);
    m_ok = rc == SQLITE_OK;
}

void StoreStatement::Bind(int index, int64_t value)
{
    if (m_ok)
        m_ok = sqlite3_bind_int64(m_stmt, index + 1, value) == SQLITE_OK;
}

bool StoreStatement::Run()
{
    if (!m_ok)
        return false;
    const int rc = sqlite3_step(m_stmt);
    // The reset ends the write at once; rc already holds the step's result.
    sqlite3_reset(m_stmt);
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

bool StoreStatement::Next()
{
    if (!m_ok)
        return false;
    if (sqlite3_step(m_stmt) == SQLITE_ROW)
        return true;
    // Clears m_ok too, so another Next() stays false rather than running the query again from its
    // first row.
    Finish();
    return false;
}

void StoreStatement::Finish()
{
    if (m_stmt)
        sqlite3_reset(m_stmt);
    m_ok = false;
}

QString StoreStatement::Text(int column) const
{
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    if (!p)
        return QString();
    return QString::fromUtf8(p, sqlite3_column_bytes(m_stmt, column));
}

int64_t StoreStatement::Int(int column) const
{
    return sqlite3_column_int64(m_stmt, column);
}

bool StoreStatement::IsNull(int column) const
{
    return sqlite3_column_type(m_stmt, column) == SQLITE_NULL;
}
