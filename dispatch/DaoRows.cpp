/*
 * Keeps the SQL for the dispatch_task and dispatch_file tables together with the code that moves
 * rows between them and DispatchTask and DispatchFile objects. The two column lists are the
 * contract: inserts, selects, the Bind functions and the Read functions all rely on their order,
 * by zero-based position. A column that is added or moved must therefore change in the list, the
 * placeholders, the binding and the reading together. Rows with a nonzero delete_tag stay in the
 * tables but are left out of the lists and the count.
 */
#include "DaoRows.h"

namespace dao_rows {

// Sixteen columns, positions 0 to 15. delete_tag sits at 14, before fileNumFile, so the last two
// positions are easy to confuse.
#define TASK_COLUMNS                                                                              \
    "task_id,task_name,task_type,task_size,task_buildTime,task_startTime,task_finishTime,"        \
    "task_totalPauseTime,pkgID,title,projectID,projectName,fileNum,tgPath,delete_tag,fileNumFile"
// Seventeen columns, positions 0 to 16, with task_id at 15 and delete_tag at 16.
#define FILE_COLUMNS                                                                              \
    "fileID,fileComposition,fileName,fileType,fileSize,filePath,filePath_Abs,pkgID,title,"        \
    "projectID,projectName,fileState,file_startTime,file_finishTime,file_totalPauseTime,task_id," \
    "delete_tag"
// A macro so that the plain insert and the upsert share one text: the upsert appends its conflict
// clause by literal concatenation.
#define INSERT_FILE                                                                               \
    "insert into dispatch_file(" FILE_COLUMNS ") values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"
// The rows of one page are picked on the finish-time index alone (rowid
// breaks ties, so both directions give the same order), newest first or,
// for the older half of the list, oldest first.
#define PAGE_OF_FINISHED(dir)                                                                     \
    "select rowid from dispatch_task where delete_tag = 0 and task_finishTime>0 "                 \
    "order by task_finishTime " dir ", rowid " dir " limit ?,?"
// The inner select picks the rows in either direction, while the outer one sorts them newest
// first. The parameters are the offset, then the count. With 100 finished tasks, "desc" with 90,10
// and "asc" with 0,10 return the same ten rows in the same order, but the second need not walk
// past 90 entries.
#define FINISHED_PAGE(dir)                                                                        \
    "select " TASK_COLUMNS " from dispatch_task where rowid in (" PAGE_OF_FINISHED(dir)           \
    ") order by task_finishTime desc, rowid desc"
// Takes the same offset and count as FINISHED_PAGE and so covers the same tasks. The files come in
// rowid order, not grouped by task, so a reader has to sort them out by task_id.
#define FINISHED_PAGE_FILES(dir)                                                                  \
    "select " FILE_COLUMNS " from dispatch_file where delete_tag = 0 and task_id in "             \
    "(select task_id from dispatch_task where rowid in (" PAGE_OF_FINISHED(dir) ")) order by rowid"

// The same lists as strings, for queries put together elsewhere; a select of exactly these columns
// fits ReadTask or ReadFile.
const char kTaskColumns[] = TASK_COLUMNS;
const char kFileColumns[] = FILE_COLUMNS;

// The upsert needs a unique index on (fileID, task_id). On a conflict it changes only the state
// and the three times, so a file hidden by hideFile stays hidden. deleteTask and deleteFilesOfTask
// each touch one table, so removing a task with its files takes both. In finishedPage and
// finishedPageFiles, index 0 is newest first and index 1 oldest first. Unfinished tasks are those
// with task_finishTime 0, which is why tasksOfType and finishedTasksOfType do not overlap.
TaskStatements::TaskStatements(sqlite3* db)
    : insertTask(db, "insert into dispatch_task(" TASK_COLUMNS ") values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"),
      insertFile(db, INSERT_FILE),
      upsertFile(db, INSERT_FILE " on conflict(fileID, task_id) do update set "
                                 "fileState=excluded.fileState,file_startTime=excluded.file_startTime,"
                                 "file_finishTime=excluded.file_finishTime,"
                                 "file_totalPauseTime=excluded.file_totalPauseTime"),
      deleteTaskOfType(db, "delete from dispatch_task where task_type=? and task_id=?"),
      deleteTask(db, "delete from dispatch_task where task_id=?"),
      deleteFilesOfTask(db, "delete from dispatch_file where task_id=?"),
      hideFile(db, "update dispatch_file set delete_tag = 1 where task_id=? and fileID=?"),
      updateTaskTimes(db, "update dispatch_task set task_buildTime=?,task_startTime=?,"
                          "task_finishTime=?,task_totalPauseTime=? where task_id=?"),
      updateFileTimes(db, "update dispatch_file set fileState=?,file_startTime=?,"
                          "file_finishTime=?,file_totalPauseTime=? where fileID=? and task_id=?"),
      taskState(db, "select delete_tag, task_finishTime, task_type from dispatch_task where task_id=?"),
      countFinished(db, "select count(*) from dispatch_task where delete_tag = 0 and task_finishTime>0"),
      task(db, "select " TASK_COLUMNS " from dispatch_task where delete_tag = 0 and task_id=? "
               "order by task_buildTime desc"),
      filesOfTask(db, "select " FILE_COLUMNS " from dispatch_file where delete_tag = 0 and task_id=? "
                      "order by rowid"),
      finishedPage{{db, FINISHED_PAGE("desc")}, {db, FINISHED_PAGE("asc")}},
      finishedPageFiles{{db, FINISHED_PAGE_FILES("desc")}, {db, FINISHED_PAGE_FILES("asc")}},
      tasksOfType(db, "select " TASK_COLUMNS " from dispatch_task where delete_tag = 0 and task_type=? and "
                      "task_finishTime==0"),
      finishedTasksOfType(db, "select " TASK_COLUMNS " from dispatch_task where delete_tag = 0 and "
                              "task_type=? and task_finishTime>0 order by task_finishTime desc, rowid desc")
{
}

// Only binds; running the statement is left to the caller. The numbers are positions in
// TASK_COLUMNS, starting at 0, unlike SQLite's own parameters, which start at 1.
void BindTaskInsert(StoreStatement& q, DispatchTask const* t)
{
    q.Bind(0, t->task_id);
    q.Bind(1, t->task_name);
    q.Bind(2, t->task_type);
    q.Bind(3, static_cast<int64_t>(t->task_size));
    q.Bind(4, static_cast<int64_t>(t->task_buildTime));
    q.Bind(5, static_cast<int64_t>(t->task_startTime));
    q.Bind(6, static_cast<int64_t>(t->task_finishTime));
    q.Bind(7, static_cast<int64_t>(t->task_totalPauseTime));
    q.Bind(8, t->pkgID);
    q.Bind(9, t->title);
    q.Bind(10, t->projectID);
    q.Bind(11, t->projectName);
    q.Bind(12, t->fileNum);
    q.Bind(13, t->tgPath);
    // New rows start with delete_tag 0, without which the selects above would not find them.
    q.Bind(14, 0);
    q.Bind(15, t->fileNumFile);
}

// Fits both insertFile and upsertFile: the conflict clause takes its values from the excluded row
// and adds no parameters.
void BindFileInsert(StoreStatement& q, DispatchFile const* f)
{
    q.Bind(0, f->fileID);
    q.Bind(1, f->fileComposition);
    q.Bind(2, f->fileName);
    q.Bind(3, f->fileType);
    q.Bind(4, static_cast<int64_t>(f->fileSize));
    q.Bind(5, f->filePath);
    q.Bind(6, f->filePath_Abs);
    q.Bind(7, f->pkgID);
    q.Bind(8, f->title);
    q.Bind(9, f->projectID);
    q.Bind(10, f->projectName);
    // Positions 11 to 14 are the values that the upsert writes over an existing row; the others
    // matter only when the row is new.
    q.Bind(11, f->fileState);
    q.Bind(12, static_cast<int64_t>(f->file_startTime));
    q.Bind(13, static_cast<int64_t>(f->file_finishTime));
    q.Bind(14, static_cast<int64_t>(f->file_totalPauseTime));
    q.Bind(15, f->task_id);
    // Reaches new rows only, because the conflict clause leaves delete_tag out.
    q.Bind(16, 0);
}

// The statement must stand on a row selected with TASK_COLUMNS. The object is allocated with new,
// and the caller has to delete it.
DispatchTask* ReadTask(const StoreStatement& q)
{
    auto* t = new DispatchTask();
    t->task_id = q.Text(0);
    t->task_name = q.Text(1);
    t->task_type = static_cast<int>(q.Int(2));
    // SQLite integers are signed, so the cast undoes the one made in BindTaskInsert.
    t->task_size = static_cast<uint64_t>(q.Int(3));
    t->task_buildTime = q.Int(4);
    t->task_startTime = q.Int(5);
    t->task_finishTime = q.Int(6);
    t->task_totalPauseTime = static_cast<uint64_t>(q.Int(7));
    t->pkgID = q.Text(8);
    t->title = q.Text(9);
    t->projectID = q.Text(10);
    t->projectName = q.Text(11);
    t->fileNum = static_cast<int>(q.Int(12));
    t->tgPath = q.Text(13);
    // Position 14, delete_tag, is skipped: the object does not receive it, and the task selects
    // here already filter on it.
    t->fileNumFile = static_cast<int>(q.Int(15));
    return t;
}

// The counterpart for FILE_COLUMNS, with the same demand on the current row and the same ownership
// by the caller. delete_tag at position 16 is not read.
DispatchFile* ReadFile(const StoreStatement& q)
{
    auto* f = new DispatchFile();
    f->fileID = q.Text(0);
    f->fileComposition = static_cast<int>(q.Int(1));
    f->fileName = q.Text(2);
    f->fileType = static_cast<int>(q.Int(3));
    f->fileSize = static_cast<uint64_t>(q.Int(4));
    f->filePath = q.Text(5);
    f->filePath_Abs = q.Text(6);
    f->pkgID = q.Text(7);
    f->title = q.Text(8);
    f->projectID = q.Text(9);
    f->projectName = q.Text(10);
    f->fileState = static_cast<int>(q.Int(11));
    f->file_startTime = q.Int(12);
    f->file_finishTime = q.Int(13);
    f->file_totalPauseTime = static_cast<uint64_t>(q.Int(14));
    // Ties the file to its task, which a reader of finishedPageFiles needs because one result
    // mixes the files of several tasks.
    f->task_id = q.Text(15);
    return f;
}

} // namespace dao_rows
