// The JSON shapes of tasks, files and events in the API's answers, and of
// the client's identity.
#ifndef VELBROOK_HTTPD_TASK_JSON_H
#define VELBROOK_HTTPD_TASK_JSON_H

#include "core/core_events.h"
#include "dispatch/DispatchRecords.h"

#include <QList>
#include <QString>

#include <string>

class JsonOut;

// {"error":n}
std::string BuildErrorJson(int error);
// {"error","appType","appVersion","halvoKitVersion","q5wrVersion"}
std::string BuildAppInfoJson(int error, int appType, const QString& appVersion, const QString& kitVersion,
                             const QString& engineVersion);

// One task object; "transferFlag" only when asked for (task-list entries),
// "tgPath" only for a transfer-gate task.
void WriteTaskObject(JsonOut& out, const RealTimeTask& task, bool withTransferFlag);
void WriteFileObject(JsonOut& out, const RealTimeFile& file);

// {"error","totalNum","tasks":[task objects with "transferFlag"]}
std::string BuildTaskListJson(int error, int totalNum, const QList<RealTimeTask>& tasks);
// {"error", then the task's members without "transferFlag"}
std::string BuildTaskJson(int error, const RealTimeTask& task);
// {"error","files":[file objects]}
std::string BuildFileListJson(int error, const QList<RealTimeFile>& files);
// {"error","pkgEvents","taskEvents","tasks"}; tasks without "transferFlag".
std::string BuildKeepAliveJson(int error, const QList<PackageEvent>& packageEvents,
                               const QList<TaskEvent>& taskEvents,
                               const QList<RealTimeTask>& tasks);

#endif
