#include "GateDatabase.h"

#include <QDebug>
#include <QSqlError>
#include <QVariant>

#include <utility>

#include "ConnectionPool.h"

GateDatabase::~GateDatabase()
{
    m_db.close();
    ConnectionPool::closeConnection(std::exchange(m_db, QSqlDatabase()));
}

void GateDatabase::Open(const QString& databaseFile, const QString& createTable)
{
    m_db = ConnectionPool::openConnection(databaseFile);
    // Also for a file that exists: one left without its table by a crash
    // gets it, instead of every later statement failing.
    if (m_db.isOpen())
        Exec(createTable);
}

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
        ++rows;
        if (!onRow(q))
            break;
    }
    return rows;
}

bool GateDatabase::WriteEach(const QString& sql, int count, const std::function<bool(QSqlQuery&, int)>& bind)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_db.isOpen()) {
        qWarning() << "gate database: no open connection for" << sql;
        return false;
    }
    if (!m_db.transaction()) {
        qWarning() << "gate database: cannot begin a transaction" << m_db.lastError().text();
        return false;
    }
    bool all = true;
    {
        QSqlQuery q(m_db);
        if (!q.prepare(sql)) {
            qWarning() << "gate database: cannot prepare" << sql << q.lastError().text();
            all = false;
        } else {
            for (int i = 0; i < count; ++i) {
                if (!bind(q, i)) {
                    qWarning() << "gate database: record" << i << "cannot be written by" << sql;
                    all = false;
                    continue;
                }
                if (!q.exec()) {
                    qWarning() << "gate database: record" << i << "failed" << sql << q.lastError().text();
                    all = false;
                }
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
