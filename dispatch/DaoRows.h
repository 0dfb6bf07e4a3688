// Column layout of dispatch_task and dispatch_file rows and the statements
// of the store that read and write them.
#pragma once

#include "DispatchRecords.h"
#include "StoreStatement.h"

struct sqlite3;

namespace dao_rows {

extern const char kTaskColumns[];
extern const char kFileColumns[];

// Binds the 16 insert values of a task row or the 17 of a file row.
void BindTaskInsert(StoreStatement& q, DispatchTask const* task);
void BindFileInsert(StoreStatement& q, DispatchFile const* file);

// Fresh heap records from the current row, selected with kTaskColumns or
// kFileColumns.
DispatchTask* ReadTask(const StoreStatement& q);
DispatchFile* ReadFile(const StoreStatement& q);

// Every statement the task store runs, kept prepared on one connection.
struct TaskStatements {
    explicit TaskStatements(sqlite3* db);
    StoreStatement insertTask, insertFile, upsertFile;
    StoreStatement deleteTaskOfType, deleteTask, deleteFilesOfTask, hideFile;
    StoreStatement updateTaskTimes, updateFileTimes;
    StoreStatement taskState;       // delete_tag, task_finishTime, task_type of one task
    StoreStatement countFinished;
    StoreStatement task;            // one task by id
    StoreStatement filesOfTask;
    // Tasks of one page and their files, counted from the newest [0] or
    // from the oldest [1].
    StoreStatement finishedPage[2];
    StoreStatement finishedPageFiles[2];
    StoreStatement tasksOfType, finishedTasksOfType;
};

} // namespace dao_rows
