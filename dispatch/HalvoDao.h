// The per-user task store (task_record.db) and the read-only lookup of
// downloaded files in the transfer library's file_record.db.
#pragma once

#include <QList>
#include <mutex>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>
#include <memory>

#include "DispatchRecords.h"
#include "SFile.h"
#include "StoreStatement.h"

struct sqlite3;
namespace dao_rows {
struct TaskStatements;
}

class HalvoDao {
public:
    HalvoDao(QString const& taskDbPath, QString const& fileRecordDbPath);
    virtual ~HalvoDao();
    HalvoDao(const HalvoDao&) = delete;
    HalvoDao& operator=(const HalvoDao&) = delete;

    void SetDatabase(QString const& path);
    void CreateTableOnLocalDB();
    bool check_fileNumFile_column_exists_in_dispatch_task_table();
    bool add_fileNumFile_column_to_dispatch_task_table();

    // Reads: returned tasks and files are heap records owned by the caller
    // (destroy_task / destroy_file); lists are appended to.
    bool SearchFinishedDispatchTask(int pageNum, int pageSize, int* totalNum,
                                    QList<DispatchTask*>* tasks);
    bool SearchDispatchTask(int taskType, bool finished, QList<DispatchTask*>* tasks);
    bool SearchDispatchTask(QString const& taskId, DispatchTask* task);
    bool SearchDispatchFile(QString const& taskId, QList<DispatchFile*>* files);

    // Writes: one transaction each; false when any statement or the commit
    // fails, and then nothing of the call is written.
    bool InsertDispatchTask(DispatchTask const* task);
    bool UpdateDispatchTask(DispatchTask const* task);
    bool UpdateDispatchTask(QList<DispatchTask*> const* tasks);
    bool DeleteDispatchTask(QString const& taskId);
    bool DeleteDispatchTask(QStringList const& taskIds);
    bool DeleteDispatchFile(QString const& taskId, QStringList const& fileIds);

    bool InsertSmallFile(QList<SFile*> const* files);
    bool DeleteSmallFile(QStringList const& containers);
    bool SearchSmallFile(QList<SFile*>* files);
    void SearchMergeFile(QStringList const& taskIds, QStringList& containers);

    // Local path of a downloaded file; path is left unchanged when unknown.
    void SearchDispatchFile(QString const& fileId, QString& path);

private:
    void EnsureIndexes();
    // Prepared statements of the open connection; null when it is not open.
    // Caller holds m_mutex.
    dao_rows::TaskStatements* Statements();
    void DropStatements();
    // Reads the task rows of a started statement, then each task's files.
    int ReadTaskRows(StoreStatement& rows, QList<DispatchTask*>* tasks);
    // How a stored task counts among the finished (0 or 1, 0 when it is not
    // stored), and its type; caller holds m_mutex.
    bool FinishedWeight(const QString& taskId, int* weight, int* type = nullptr);
    // Adds a committed write's change to the finished count.
    void AddToFinishedCount(int delta);
    // Runs body inside one transaction; commits when it answers true,
    // otherwise rolls back. Caller holds m_mutex.
    bool InTransaction(const std::function<bool()>& body);

    std::mutex m_mutex;
    QSqlDatabase m_db;
    QString m_taskConnName;
    QString m_fileConnName;
    QString m_fileRecordDbPath;
    sqlite3* m_raw = nullptr;  // the connection under m_db
    std::unique_ptr<dao_rows::TaskStatements> m_statements;
    // Number of finished tasks, counted once and then moved by every
    // committed write (the web page pages the finished list after each
    // write); -1 when unknown. Guarded by m_mutex.
    int m_finishedCount = -1;
};
