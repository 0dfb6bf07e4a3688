/*
 * Lends out a bounded set of named SQLite connections, with all bookkeeping under one mutex. A
 * name sits in the busy queue while lent and in the idle queue once returned; a name in neither is
 * free to be made. Opening prefers an idle name, then a free one, and registers it afresh with Qt
 * on the requested file, so what is reused is the name and not an open handle. The mutex and
 * condition variable are static and so outlive the pool object that release() deletes.
 */
#include "ConnectionPool.h"

#include <QDebug>
#include <QSqlError>

#include <chrono>

ConnectionPool* ConnectionPool::instance = nullptr;
std::mutex ConnectionPool::mutex;
std::condition_variable ConnectionPool::waitConnection;

namespace {

QString NameOf(int number)
{
    return QStringLiteral("Connection-%1").arg(number);
}

} // namespace

ConnectionPool::~ConnectionPool()
{
    for (const QString& name : qAsConst(busyNames))
        QSqlDatabase::removeDatabase(name);
    for (const QString& name : qAsConst(idleNames))
        QSqlDatabase::removeDatabase(name);
}

ConnectionPool* ConnectionPool::instanceLocked()
{
    if (instance == nullptr)
        instance = new ConnectionPool();
    return instance;
}

ConnectionPool* ConnectionPool::getInstance()
{
    std::lock_guard<std::mutex> lock(mutex);
    return instanceLocked();
}

// Failed opens can leave gaps in the numbering: with 1 and 3 lent and 2 in neither queue, this
// answers "Connection-2".
QString ConnectionPool::freeName() const
{
    for (int n = 1; n <= maxConnections; ++n) {
        const QString name = NameOf(n);
        if (!busyNames.contains(name) && !idleNames.contains(name))
            return name;
    }
    return QString();
}

QSqlDatabase ConnectionPool::openConnection(const QString& databaseFile)
{
    std::unique_lock<std::mutex> lock(mutex);
    ConnectionPool* pool = instanceLocked();
    int count = pool->busyNames.size() + pool->idleNames.size();
    // Waits only while all seven names are lent, at most five times 200 ms; a wake-up that comes
    // early still counts as a full step.
    for (int waited = 0; waited < pool->maxWaitMs && pool->idleNames.isEmpty() && count == pool->maxConnections;
         waited += pool->waitStepMs) {
        waitConnection.wait_for(lock, std::chrono::milliseconds(pool->waitStepMs));
        // release() may have replaced the pool meanwhile.
        pool = instanceLocked();
        count = pool->busyNames.size() + pool->idleNames.size();
    }

    QString name;
    if (!pool->idleNames.isEmpty())
        name = pool->idleNames.dequeue();
    else if (count < pool->maxConnections)
        name = pool->freeName();
    if (name.isEmpty()) {
        qDebug() << "Cannot create more connections.";
        return QSqlDatabase();
    }
    QSqlDatabase db = pool->createConnection(name, databaseFile);
    // After a failed open the name, even one just taken from idleNames, stays in neither queue, so
    // freeName() can find it again.
    if (db.isOpen())
        pool->busyNames.enqueue(name);
    return db;
}

QSqlDatabase ConnectionPool::createConnection(const QString& connectionName, const QString& databaseFile)
{
    if (QSqlDatabase::contains(connectionName))
        QSqlDatabase::removeDatabase(connectionName);
    QSqlDatabase db = QSqlDatabase::addDatabase(driverName, connectionName);
    db.setDatabaseName(databaseFile);
    if (db.open())
        return db;
    qDebug() << "Open datatabase error:" << db.lastError().text();
    // The name is free again: leave nothing of it behind in Qt's registry.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(connectionName);
    return QSqlDatabase();
}

void ConnectionPool::closeConnection(QSqlDatabase connection)
{
    // Read first, because the handle that carries the name is dropped next.
    const QString name = connection.connectionName();
    // Drop this handle before the name can be lent again, so that the next
    // borrower's removeDatabase finds no copy still in use.
    connection = QSqlDatabase();
    std::lock_guard<std::mutex> lock(mutex);
    if (instance == nullptr)
        return;
    const int i = instance->busyNames.indexOf(name);
    if (i < 0)
        return;
    instance->busyNames.removeAt(i);
    instance->idleNames.enqueue(name);
    waitConnection.notify_one();
}

void ConnectionPool::release()
{
    // A borrower still waiting gets a new pool from instanceLocked() at its next wake-up.
    std::lock_guard<std::mutex> lock(mutex);
    delete instance;
    instance = nullptr;
}
