// The process-wide pool of named Qt SQL connections of the gate databases:
// at most seven names "Connection-1" to "Connection-7", lent out and given
// back. A borrower waits up to a second for a name to come back.
#pragma once

#include <QQueue>
#include <QSqlDatabase>
#include <QString>

#include <condition_variable>
#include <mutex>

class ConnectionPool {
public:
    // The pool, made on first use.
    static ConnectionPool* getInstance();
    // A connection open on databaseFile, or one that is not open when no
    // name came free within maxWaitMs or the file could not be opened.
    static QSqlDatabase openConnection(const QString& databaseFile);
    // Takes a lent connection back (it stays in Qt's registry, not closed
    // here); a connection that is not lent out is ignored.
    static void closeConnection(QSqlDatabase connection);
    // Destroys the pool and removes its names from Qt's registry; the next
    // pool starts again at "Connection-1".
    static void release();

    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

private:
    ConnectionPool() = default;
    ~ConnectionPool();

    // Caller holds mutex.
    static ConnectionPool* instanceLocked();
    QSqlDatabase createConnection(const QString& connectionName, const QString& databaseFile);
    // The lowest numbered name in neither queue (empty when all are).
    QString freeName() const;

    QQueue<QString> busyNames;
    QQueue<QString> idleNames;
    const QString driverName = QStringLiteral("QSQLITE");
    const int maxWaitMs = 1000;
    const int waitStepMs = 200;
    const int maxConnections = 7;

    static ConnectionPool* instance;
    static std::mutex mutex;
    static std::condition_variable waitConnection;
};
