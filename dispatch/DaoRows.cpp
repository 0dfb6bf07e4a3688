#include "DaoRows.h"

#include <QVariant>

namespace dao_rows {

const char kTaskColumns[] =
    "task_id,task_name,task_type,task_size,task_buildTime,task_startTime,task_finishTime,"
    "task_totalPauseTime,pkgID,title,projectID,projectName,fileNum,tgPath,delete_tag,fileNumFile";
const char kFileColumns[] =
    "fileID,fileComposition,fileName,fileType,fileSize,filePath,filePath_Abs,pkgID,title,"
    "projectID,projectName,fileState,file_startTime,file_finishTime,file_totalPauseTime,task_id,delete_tag";
const char kInsertTaskSql[] =
    "insert into dispatch_task(task_id,task_name,task_type,task_size,task_buildTime,task_startTime,"
    "task_finishTime,task_totalPauseTime,pkgID,title,projectID,projectName,fileNum,tgPath,delete_tag,"
    "fileNumFile) values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
const char kInsertFileSql[] =
    "insert into dispatch_file(fileID,fileComposition,fileName,fileType,fileSize,filePath,filePath_Abs,"
    "pkgID,title,projectID,projectName,fileState,file_startTime,file_finishTime,file_totalPauseTime,"
    "task_id,delete_tag) values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

void BindTaskInsert(QSqlQuery& q, DispatchTask const* t)
{
    q.bindValue(0, t->task_id);
    q.bindValue(1, t->task_name);
    q.bindValue(2, t->task_type);
    q.bindValue(3, static_cast<qulonglong>(t->task_size));
    q.bindValue(4, static_cast<qlonglong>(t->task_buildTime));
    q.bindValue(5, static_cast<qlonglong>(t->task_startTime));
    q.bindValue(6, static_cast<qlonglong>(t->task_finishTime));
    q.bindValue(7, static_cast<qulonglong>(t->task_totalPauseTime));
    q.bindValue(8, t->pkgID);
    q.bindValue(9, t->title);
    q.bindValue(10, t->projectID);
    q.bindValue(11, t->projectName);
    q.bindValue(12, t->fileNum);
    q.bindValue(13, t->tgPath);
    q.bindValue(14, 0);
    q.bindValue(15, t->fileNumFile);
}

void BindFileInsert(QSqlQuery& q, DispatchFile const* f)
{
    q.bindValue(0, f->fileID);
    q.bindValue(1, f->fileComposition);
    q.bindValue(2, f->fileName);
    q.bindValue(3, f->fileType);
    q.bindValue(4, static_cast<qulonglong>(f->fileSize));
    q.bindValue(5, f->filePath);
    q.bindValue(6, f->filePath_Abs);
    q.bindValue(7, f->pkgID);
    q.bindValue(8, f->title);
    q.bindValue(9, f->projectID);
    q.bindValue(10, f->projectName);
    q.bindValue(11, f->fileState);
    q.bindValue(12, static_cast<qlonglong>(f->file_startTime));
    q.bindValue(13, static_cast<qlonglong>(f->file_finishTime));
    q.bindValue(14, static_cast<qulonglong>(f->file_totalPauseTime));
    q.bindValue(15, f->task_id);
    q.bindValue(16, 0);
}

DispatchTask* ReadTask(const QSqlQuery& q)
{
    auto* t = new DispatchTask();
    t->task_id = q.value(0).toString();
    t->task_name = q.value(1).toString();
    t->task_type = q.value(2).toInt();
    t->task_size = q.value(3).toULongLong();
    t->task_buildTime = q.value(4).toLongLong();
    t->task_startTime = q.value(5).toLongLong();
    t->task_finishTime = q.value(6).toLongLong();
    t->task_totalPauseTime = q.value(7).toULongLong();
    t->pkgID = q.value(8).toString();
    t->title = q.value(9).toString();
    t->projectID = q.value(10).toString();
    t->projectName = q.value(11).toString();
    t->fileNum = q.value(12).toInt();
    t->tgPath = q.value(13).toString();
    t->fileNumFile = q.value(15).toInt();
    return t;
}

DispatchFile* ReadFile(const QSqlQuery& q)
{
    auto* f = new DispatchFile();
    f->fileID = q.value(0).toString();
    f->fileComposition = q.value(1).toInt();
    f->fileName = q.value(2).toString();
    f->fileType = q.value(3).toInt();
    f->fileSize = q.value(4).toULongLong();
    f->filePath = q.value(5).toString();
    f->filePath_Abs = q.value(6).toString();
    f->pkgID = q.value(7).toString();
    f->title = q.value(8).toString();
    f->projectID = q.value(9).toString();
    f->projectName = q.value(10).toString();
    f->fileState = q.value(11).toInt();
    f->file_startTime = q.value(12).toLongLong();
    f->file_finishTime = q.value(13).toLongLong();
    f->file_totalPauseTime = q.value(14).toULongLong();
    f->task_id = q.value(15).toString();
    return f;
}

} // namespace dao_rows
