#include "DaoRows.h"
#include "HalvoDao.h"

#include <QSqlQuery>
#include <QVariant>

#include <memory>

using namespace dao_rows;

int HalvoDao::ReadTaskRows(const QString& sql, const QVariantList& values, QList<DispatchTask*>* tasks)
{
    QList<DispatchTask*> found;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        QSqlQuery q(m_db);
        q.setForwardOnly(true);
        if (!q.prepare(sql))
            return 0;
        for (int i = 0; i < values.size(); ++i)
            q.bindValue(i, values[i]);
        if (!q.exec())
            return 0;
        while (q.next())
            found.append(ReadTask(q));
    }
    // Files are read per task after the task rows, each task under its own
    // hold of the mutex, with one prepared statement.
    std::unique_ptr<QSqlQuery> q;
    for (DispatchTask* t : found) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!q) {
            q = std::make_unique<QSqlQuery>(m_db);
            q->setForwardOnly(true);
            if (!q->prepare(QStringLiteral("select ") + QLatin1String(kFileColumns) +
                            QStringLiteral(" from dispatch_file where delete_tag = 0 and task_id=? order by rowid")))
                break;
        }
        q->bindValue(0, t->task_id);
        if (!q->exec())
            continue;
        while (q->next())
            t->files.append(ReadFile(*q));
        q->finish();
    }
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        q.reset();
    }
    tasks->append(found);
    return found.size();
}

bool HalvoDao::SearchFinishedDispatchTask(int pageNum, int pageSize, int* totalNum,
                                          QList<DispatchTask*>* tasks)
{
    if (!totalNum)
        return false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_finishedCount < 0) {
            QSqlQuery q(m_db);
            if (!q.exec(QStringLiteral("select count(*) as totalNum from dispatch_task where delete_tag = 0 "
                                       "and task_finishTime>0")) || !q.next())
                return false;
            m_finishedCount = q.value(0).toInt();
        }
        *totalNum = m_finishedCount;
    }
    if (pageNum <= 0 || pageSize <= 0) {
        pageSize = *totalNum;
        pageNum = 1;
    }
    const qlonglong offset = static_cast<qlonglong>(pageNum - 1) * pageSize;
    // The page's rows are picked on the finish-time index alone; only those
    // 50 or so rows are then read from the table.
    ReadTaskRows(QStringLiteral("select ") + QLatin1String(kTaskColumns) +
                     QStringLiteral(" from dispatch_task where rowid in (select rowid from dispatch_task "
                                    "where delete_tag = 0 and task_finishTime>0 order by task_finishTime desc "
                                    "limit ?,?) order by task_finishTime desc"),
                 {offset, pageSize}, tasks);
    return true;
}

bool HalvoDao::SearchDispatchTask(int taskType, bool finished, QList<DispatchTask*>* tasks)
{
    const QString sql = QStringLiteral("select ") + QLatin1String(kTaskColumns) +
        (finished ? QStringLiteral(" from dispatch_task where delete_tag = 0 and task_type=? and "
                                   "task_finishTime>0 order by task_finishTime desc")
                  : QStringLiteral(" from dispatch_task where delete_tag = 0 and task_type=? and "
                                   "task_finishTime==0"));
    return ReadTaskRows(sql, {taskType}, tasks) > 0;
}

bool HalvoDao::SearchDispatchTask(QString const& taskId, DispatchTask* task)
{
    bool found = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("select ") + QLatin1String(kTaskColumns) +
                  QStringLiteral(" from dispatch_task where delete_tag = 0 and task_id=? "
                                 "order by task_buildTime desc"));
        q.bindValue(0, taskId);
        if (q.exec() && q.next()) {
            DispatchTask* row = ReadTask(q);
            task->task_id = row->task_id;
            task->task_name = row->task_name;
            task->task_type = row->task_type;
            task->task_size = row->task_size;
            task->task_buildTime = row->task_buildTime;
            task->task_startTime = row->task_startTime;
            task->task_finishTime = row->task_finishTime;
            task->task_totalPauseTime = row->task_totalPauseTime;
            task->pkgID = row->pkgID;
            task->title = row->title;
            task->projectID = row->projectID;
            task->projectName = row->projectName;
            task->fileNum = row->fileNum;
            task->tgPath = row->tgPath;
            task->fileNumFile = row->fileNumFile;
            task->error = 0;
            destroy_task(row);
            found = true;
        }
    }
    SearchDispatchFile(task->task_id, &task->files);
    return found;
}

bool HalvoDao::SearchDispatchFile(QString const& taskId, QList<DispatchFile*>* files)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    QSqlQuery q(m_db);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("select ") + QLatin1String(kFileColumns) +
              QStringLiteral(" from dispatch_file where delete_tag = 0 and task_id=? order by rowid"));
    q.bindValue(0, taskId);
    if (!q.exec())
        return false;
    bool any = false;
    while (q.next()) {
        files->append(ReadFile(q));
        any = true;
    }
    return any;
}

bool HalvoDao::InsertDispatchTask(DispatchTask const* task)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_finishedCount = -1;
    return InTransaction([&] {
        QSqlQuery qt(m_db);
        if (!qt.prepare(QLatin1String(kInsertTaskSql)))
            return false;
        BindTaskInsert(qt, task);
        // A task id that is already stored fails here (primary key), so a
        // colliding task is reported instead of dropped.
        if (!qt.exec())
            return false;
        QSqlQuery qf(m_db);
        if (!qf.prepare(QLatin1String(kInsertFileSql)))
            return false;
        for (DispatchFile const* f : task->files) {
            BindFileInsert(qf, f);
            if (!qf.exec())
                return false;
        }
        return true;
    });
}

bool HalvoDao::UpdateDispatchTask(DispatchTask const* task)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_finishedCount = -1;
    return InTransaction([&] {
        QSqlQuery qt(m_db);
        qt.prepare(QStringLiteral("update dispatch_task set task_buildTime=?,task_startTime=?,"
                                  "task_finishTime=?,task_totalPauseTime=? where task_id=?"));
        qt.bindValue(0, static_cast<qlonglong>(task->task_buildTime));
        qt.bindValue(1, static_cast<qlonglong>(task->task_startTime));
        qt.bindValue(2, static_cast<qlonglong>(task->task_finishTime));
        qt.bindValue(3, static_cast<qulonglong>(task->task_totalPauseTime));
        qt.bindValue(4, task->task_id);
        if (!qt.exec())
            return false;
        QSqlQuery qf(m_db);
        if (!qf.prepare(QStringLiteral("update dispatch_file set fileState=?,file_startTime=?,"
                                       "file_finishTime=?,file_totalPauseTime=? where fileID=? and task_id=?")))
            return false;
        for (DispatchFile const* f : task->files) {
            qf.bindValue(0, f->fileState);
            qf.bindValue(1, static_cast<qlonglong>(f->file_startTime));
            qf.bindValue(2, static_cast<qlonglong>(f->file_finishTime));
            qf.bindValue(3, static_cast<qulonglong>(f->file_totalPauseTime));
            qf.bindValue(4, f->fileID);
            qf.bindValue(5, task->task_id);
            if (!qf.exec())
                return false;
        }
        return true;
    });
}

// Rewrites the task rows and the states and times of their files, so that
// files already finished stay finished when the queue is loaded again.
bool HalvoDao::UpdateDispatchTask(QList<DispatchTask*> const* tasks)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_finishedCount = -1;
    return InTransaction([&] {
        QSqlQuery qd(m_db);
        QSqlQuery qt(m_db);
        QSqlQuery qf(m_db);
        if (!qd.prepare(QStringLiteral("delete from dispatch_task where task_type=? and task_id=?")) ||
            !qt.prepare(QLatin1String(kInsertTaskSql)) ||
            !qf.prepare(QLatin1String(kInsertFileSql) +
                        QStringLiteral(" on conflict(fileID, task_id) do update set "
                                       "fileState=excluded.fileState,file_startTime=excluded.file_startTime,"
                                       "file_finishTime=excluded.file_finishTime,"
                                       "file_totalPauseTime=excluded.file_totalPauseTime")))
            return false;
        for (DispatchTask const* t : *tasks) {
            qd.bindValue(0, t->task_type);
            qd.bindValue(1, t->task_id);
            BindTaskInsert(qt, t);
            if (!qd.exec() || !qt.exec())
                return false;
            for (DispatchFile const* f : t->files) {
                BindFileInsert(qf, f);
                if (!qf.exec())
                    return false;
            }
        }
        return true;
    });
}

bool HalvoDao::DeleteDispatchTask(QString const& taskId)
{
    return DeleteDispatchTask(QStringList{taskId});
}

bool HalvoDao::DeleteDispatchTask(QStringList const& taskIds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_finishedCount = -1;
    return InTransaction([&] {
        QSqlQuery qf(m_db);
        QSqlQuery qt(m_db);
        if (!qf.prepare(QStringLiteral("delete from dispatch_file where task_id=?")) ||
            !qt.prepare(QStringLiteral("delete from dispatch_task where task_id=?")))
            return false;
        for (const QString& id : taskIds) {
            qf.bindValue(0, id);
            qt.bindValue(0, id);
            if (!qf.exec() || !qt.exec())
                return false;
        }
        return true;
    });
}

bool HalvoDao::DeleteDispatchFile(QString const& taskId, QStringList const& fileIds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return InTransaction([&] {
        QSqlQuery q(m_db);
        if (!q.prepare(QStringLiteral("update dispatch_file set delete_tag = 1 where task_id=? and fileID=?")))
            return false;
        for (const QString& id : fileIds) {
            q.bindValue(0, taskId);
            q.bindValue(1, id);
            if (!q.exec())
                return false;
        }
        return true;
    });
}
