// Column layout of dispatch_task and dispatch_file rows, shared by the
// store's reads and writes.
#pragma once

#include <QSqlQuery>

#include "DispatchRecords.h"

namespace dao_rows {

extern const char kTaskColumns[];
extern const char kFileColumns[];
extern const char kInsertTaskSql[];
extern const char kInsertFileSql[];

// Binds the 16 insert values of a task or file row.
void BindTaskInsert(QSqlQuery& q, DispatchTask const* task);
void BindFileInsert(QSqlQuery& q, DispatchFile const* file);

// Fresh heap records from the current row, selected with kTaskColumns or
// kFileColumns.
DispatchTask* ReadTask(const QSqlQuery& q);
DispatchFile* ReadFile(const QSqlQuery& q);

} // namespace dao_rows
