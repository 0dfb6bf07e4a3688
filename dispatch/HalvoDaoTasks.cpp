/*
 * Loads, pages, saves and deletes tasks with their files through a shared set of reusable
 * statements. The statements and the cached number of finished tasks, m_finishedCount, are guarded
 * by m_mutex; the helpers that take a statement or touch the count expect the caller to hold it. A
 * writer does its work in one transaction, works out there how the number of finished tasks
 * shifts, and applies that shift after the transaction has succeeded. Records that a search
 * appends to a list belong to the caller.
 */
#include "DaoRows.h"
#include "HalvoDao.h"

#include <QHash>

using namespace dao_rows;

namespace {

// Appends the rows of a started file statement to their tasks.
void ReadFilesInto(StoreStatement& q, const QHash<QString, DispatchTask*>& byId)
{
    // The map lends its task pointers and gives null for an unknown id. A file without a task in
    // the map would have no owner, so it is destroyed at once.
    while (q.Next()) {
        DispatchFile* f = ReadFile(q);
        if (DispatchTask* t = byId.value(f->task_id))
            t->files.append(f);
        else
            destroy_file(f);
    }
}

} // namespace

// Expects a statement that is started and bound, and reads it to the end. The result is the number
// of rows read by this call, not the length of the caller's list, which may already hold tasks.
int HalvoDao::ReadTaskRows(StoreStatement& rows, QList<DispatchTask*>* tasks)
{
    QList<DispatchTask*> found;
    while (rows.Next())
        found.append(ReadTask(rows));
    tasks->append(found);
    return found.size();
}

// Tells what the stored row adds to the finished count: 1 or 0. A task that is not stored is no
// error: it gives weight 0, type -1 and a true result. Callers must have got a non-null
// Statements() first, because m_statements is used here unchecked.
bool HalvoDao::FinishedWeight(const QString& taskId, int* weight, int* type)
{
    StoreStatement& q = m_statements->taskState;
    *weight = 0;
    if (!q.Start())
        return false;
    q.Bind(0, taskId);
    if (q.Next()) {
        *weight = q.Int(0) == 0 && q.Int(1) > 0 ? 1 : 0;
        if (type)
            *type = static_cast<int>(q.Int(2));
        // One row is enough, so the statement is ended here instead of being read until it runs
        // out.
        q.Finish();
    } else if (type) {
        *type = -1;
    }
    return true;
}

void HalvoDao::AddToFinishedCount(int delta)
{
    // A negative count means that nothing has been counted yet. The shift can then be dropped,
    // because the first SearchFinishedDispatchTask counts the stored rows, this change included.
    if (m_finishedCount >= 0)
        m_finishedCount += delta;
}

// Pages are numbered from 1. The total is reported even when the page is empty, and an empty page
// still returns true; totalNum must not be null.
bool HalvoDao::SearchFinishedDispatchTask(int pageNum, int pageSize, int* totalNum,
                                          QList<DispatchTask*>* tasks)
{
    if (!totalNum)
        return false;
    std::unique_lock<std::mutex> lock(m_mutex);
    TaskStatements* s = Statements();
    if (!s)
        return false;
    if (m_finishedCount < 0) {
        StoreStatement& c = s->countFinished;
        if (!c.Start() || !c.Next())
            return false;
        m_finishedCount = static_cast<int>(c.Int(0));
        c.Finish();
    }
    *totalNum = m_finishedCount;
    // A page number or size of 0 or less asks for the whole list as one page. With no finished
    // tasks the size becomes 0 and no page query runs.
    if (pageNum <= 0 || pageSize <= 0) {
        pageSize = *totalNum;
        pageNum = 1;
    }
    // An index walk costs its offset, so a page in the older half of the
    // list is counted from the oldest end (the count is exact).
    int64_t offset = static_cast<int64_t>(pageNum - 1) * pageSize;
    int64_t limit = pageSize;
    int from = 0;
    // With 100 tasks and pages of 10, page 9 has offset 80, which is past 50, so it is read from
    // the other end at offset 100 - 80 - 10 = 10.
    if (offset > *totalNum / 2) {
        from = 1;
        offset = static_cast<int64_t>(*totalNum) - offset - pageSize;
        // The last page may be short: with 95 tasks, page 10 gives 95 - 90 - 10 = -5, so the limit
        // shrinks to 5 at offset 0. Page 11 gives -15 and a limit of -5, and nothing is read.
        if (offset < 0) {
            limit += offset;
            offset = 0;
        }
    }
    // The page's task rows, then all their files in one query.
    QList<DispatchTask*> page;
    StoreStatement& rows = s->finishedPage[from];
    if (limit > 0 && rows.Start()) {
        rows.Bind(0, offset);
        rows.Bind(1, limit);
        ReadTaskRows(rows, &page);
    }
    // Must use the same direction, offset and limit as the task query, or the files would belong
    // to other tasks. The mutex stays held between the two, so no writer of this object can shift
    // the page.
    StoreStatement& files = s->finishedPageFiles[from];
    if (!page.isEmpty() && files.Start()) {
        QHash<QString, DispatchTask*> byId;
        byId.reserve(page.size());
        for (DispatchTask* t : page)
            byId.insert(t->task_id, t);
        files.Bind(0, offset);
        files.Bind(1, limit);
        ReadFilesInto(files, byId);
    }
    tasks->append(page);
    return true;
}

// False covers both a failure and an empty result. The rows are gathered in a local list first, so
// tasks already in the caller's list do not affect the answer.
bool HalvoDao::SearchDispatchTask(int taskType, bool finished, QList<DispatchTask*>* tasks)
{
    QList<DispatchTask*> found;
    {
        // This scope has to end before the files are read: SearchDispatchFile locks m_mutex
        // itself, and a std::mutex locked twice by one thread deadlocks.
        std::unique_lock<std::mutex> lock(m_mutex);
        TaskStatements* s = Statements();
        if (!s)
            return false;
        StoreStatement& q = finished ? s->finishedTasksOfType : s->tasksOfType;
        if (!q.Start())
            return false;
        q.Bind(0, taskType);
        ReadTaskRows(q, &found);
    }
    // Files are read per task, each task under its own hold of the mutex, so
    // a long list never keeps writers waiting for all of it.
    for (DispatchTask* t : found)
        SearchDispatchFile(t->task_id, &t->files);
    tasks->append(found);
    return !found.isEmpty();
}

bool HalvoDao::SearchDispatchTask(QString const& taskId, DispatchTask* task)
{
    bool found = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        TaskStatements* s = Statements();
        if (s && s->task.Start()) {
            s->task.Bind(0, taskId);
            if (s->task.Next()) {
                // ReadTask delivers a separate record, so its values are copied into the caller's
                // object and the record is destroyed. The caller's own lock and file list are not
                // touched by the copy.
                DispatchTask* row = ReadTask(s->task);
                s->task.Finish();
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
    }
    SearchDispatchFile(task->task_id, &task->files);
    return found;
}

// Appends to the list without clearing it, so a second call for the same task adds its files
// again. False means a failure or a task without files.
bool HalvoDao::SearchDispatchFile(QString const& taskId, QList<DispatchFile*>* files)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    TaskStatements* s = Statements();
    if (!s || !s->filesOfTask.Start())
        return false;
    s->filesOfTask.Bind(0, taskId);
    bool any = false;
    while (s->filesOfTask.Next()) {
        files->append(ReadFile(s->filesOfTask));
        any = true;
    }
    return any;
}

// Stores a new task and its files together; the first row that fails ends the work with false.
bool HalvoDao::InsertDispatchTask(DispatchTask const* task)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    TaskStatements* s = Statements();
    if (!s)
        return false;
    const bool done = InTransaction([&] {
        StoreStatement& qt = s->insertTask;
        if (!qt.Start())
            return false;
        BindTaskInsert(qt, task);
        // A task id that is already stored fails here (primary key), so a
        // colliding task is reported instead of dropped.
        if (!qt.Run())
            return false;
        StoreStatement& qf = s->insertFile;
        for (DispatchFile const* f : task->files) {
            if (!qf.Start())
                return false;
            BindFileInsert(qf, f);
            if (!qf.Run())
                return false;
        }
        return true;
    });
    // The count moves only now, so a failed transaction leaves it as it was.
    if (done)
        AddToFinishedCount(task->task_finishTime > 0 ? 1 : 0);
    return done;
}

// Changes times and file states of rows already stored. The shift of the finished count is
// measured by asking the store before and after the update: a finish time going from 0 to a
// positive value gives 1 - 0 = 1, and saving a finished task again gives 1 - 1 = 0.
bool HalvoDao::UpdateDispatchTask(DispatchTask const* task)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    TaskStatements* s = Statements();
    if (!s)
        return false;
    int delta = 0;
    const bool done = InTransaction([&] {
        int before = 0, type = -1;
        if (!FinishedWeight(task->task_id, &before, &type))
            return false;
        StoreStatement& qt = s->updateTaskTimes;
        if (!qt.Start())
            return false;
        qt.Bind(0, static_cast<int64_t>(task->task_buildTime));
        qt.Bind(1, static_cast<int64_t>(task->task_startTime));
        qt.Bind(2, static_cast<int64_t>(task->task_finishTime));
        qt.Bind(3, static_cast<int64_t>(task->task_totalPauseTime));
        qt.Bind(4, task->task_id);
        if (!qt.Run())
            return false;
        int after = 0;
        if (!FinishedWeight(task->task_id, &after))
            return false;
        delta = after - before;
        StoreStatement& qf = s->updateFileTimes;
        for (DispatchFile const* f : task->files) {
            if (!qf.Start())
                return false;
            qf.Bind(0, f->fileState);
            qf.Bind(1, static_cast<int64_t>(f->file_startTime));
            qf.Bind(2, static_cast<int64_t>(f->file_finishTime));
            qf.Bind(3, static_cast<int64_t>(f->file_totalPauseTime));
            qf.Bind(4, f->fileID);
            qf.Bind(5, task->task_id);
            if (!qf.Run())
                return false;
        }
        return true;
    });
    if (done)
        AddToFinishedCount(delta);
    return done;
}

// Rewrites the task rows and the states and times of their files, so that
// files already finished stay finished when the queue is loaded again.
bool HalvoDao::UpdateDispatchTask(QList<DispatchTask*> const* tasks)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    TaskStatements* s = Statements();
    if (!s)
        return false;
    int delta = 0;
    const bool done = InTransaction([&] {
        StoreStatement& qd = s->deleteTaskOfType;
        StoreStatement& qt = s->insertTask;
        StoreStatement& qf = s->upsertFile;
        for (DispatchTask const* t : *tasks) {
            int before = 0, type = -1;
            // Has to come before the delete, which removes the row whose weight and type are
            // needed below. Replacing a finished row by a finished one shifts the count by 1 - 1 =
            // 0, while a finished task not stored before adds 1.
            if (!FinishedWeight(t->task_id, &before, &type))
                return false;
            if (!qd.Start())
                return false;
            qd.Bind(0, t->task_type);
            qd.Bind(1, t->task_id);
            if (!qd.Run() || !qt.Start())
                return false;
            BindTaskInsert(qt, t);
            if (!qt.Run())
                return false;
            // The row of the same type was replaced; one of another type
            // makes the insert fail above.
            delta += (t->task_finishTime > 0 ? 1 : 0) - (type == t->task_type ? before : 0);
            for (DispatchFile const* f : t->files) {
                if (!qf.Start())
                    return false;
                BindFileInsert(qf, f);
                if (!qf.Run())
                    return false;
            }
        }
        return true;
    });
    if (done)
        AddToFinishedCount(delta);
    return done;
}

// Takes no lock here, since the list version locks the same non-recursive mutex.
bool HalvoDao::DeleteDispatchTask(QString const& taskId)
{
    return DeleteDispatchTask(QStringList{taskId});
}

bool HalvoDao::DeleteDispatchTask(QStringList const& taskIds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    TaskStatements* s = Statements();
    if (!s)
        return false;
    int delta = 0;
    const bool done = InTransaction([&] {
        StoreStatement& qf = s->deleteFilesOfTask;
        StoreStatement& qt = s->deleteTask;
        for (const QString& id : taskIds) {
            int before = 0;
            // The weight is read while the row still exists. Deleting two finished tasks and one
            // unfinished task adds up to a delta of -2.
            if (!FinishedWeight(id, &before))
                return false;
            if (!qf.Start())
                return false;
            qf.Bind(0, id);
            if (!qf.Run() || !qt.Start())
                return false;
            qt.Bind(0, id);
            if (!qt.Run())
                return false;
            delta -= before;
        }
        return true;
    });
    if (done)
        AddToFinishedCount(delta);
    return done;
}

bool HalvoDao::DeleteDispatchFile(QString const& taskId, QStringList const& fileIds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    TaskStatements* s = Statements();
    if (!s)
        return false;
    // The finished count needs no change here, because it counts tasks and not files. An empty id
    // list succeeds without running a statement.
    return InTransaction([&] {
        StoreStatement& q = s->hideFile;
        for (const QString& id : fileIds) {
            if (!q.Start())
                return false;
            q.Bind(0, taskId);
            q.Bind(1, id);
            if (!q.Run())
                return false;
        }
        return true;
    });
}
