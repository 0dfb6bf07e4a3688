// The route handlers of the local API and the registration of the table.
#ifndef VELBROOK_HTTPD_ROUTES_H
#define VELBROOK_HTTPD_ROUTES_H

// Declares the handlers with one common signature, so that pointers to them fit a single table
// type. Each takes the request's connection_info_struct and returns an int. The struct is only
// named here, which is enough for passing pointers; a source file that reads its fields, such as
// the body and its size, needs the full definition as well.
struct connection_info_struct;

// Session routes.
int HandleGetAppInfo(connection_info_struct* con_info);
int HandleActive(connection_info_struct* con_info);
int HandleCloseActive(connection_info_struct* con_info);
int HandleKeepAlive(connection_info_struct* con_info);

// Local files.
int HandleChooseFiles(connection_info_struct* con_info);
int HandleChooseFolder(connection_info_struct* con_info);
int HandleDropFiles(connection_info_struct* con_info);
int HandleGetFileNumber(connection_info_struct* con_info);
int HandleOpenDownloadLocation(connection_info_struct* con_info);
int HandleOpenFileLocation(connection_info_struct* con_info);
int HandleOpenLogLocation(connection_info_struct* con_info);

// Task queries.
int HandleGetPkgTasks(connection_info_struct* con_info);
int HandleGetTaskList(connection_info_struct* con_info);
int HandleGetTask(connection_info_struct* con_info);
int HandleGetFileList(connection_info_struct* con_info);
int HandleGetTaskbitrateList(connection_info_struct* con_info);

// Package and task creation.
int HandleNewPackage(connection_info_struct* con_info);
// Takes the id of a package or a list of file ids and makes an upload or download task from them,
// whereas HandleNewPackage first creates the package and then its upload task. Both read a JSON
// body and do their work inside RunFrame, whose result they return.
int HandleNewTask(connection_info_struct* con_info);

// Task operations.
int HandleDeleteFiles(connection_info_struct* con_info);
int HandleDeleteTasks(connection_info_struct* con_info);
int HandleMoveTask(connection_info_struct* con_info);
int HandleSetTaskIndex(connection_info_struct* con_info);
int HandleStartTask(connection_info_struct* con_info);
int HandleStopTask(connection_info_struct* con_info);

// Transfer gates.
int HandleGetTgList(connection_info_struct* con_info);
int HandleGetTg(connection_info_struct* con_info);
int HandleNewTg(connection_info_struct* con_info);
int HandleUpdateTgInfo(connection_info_struct* con_info);
int HandleDeleteTg(connection_info_struct* con_info);
int HandleMoveTg(connection_info_struct* con_info);
int HandleSetTgIndex(connection_info_struct* con_info);
int HandleStartTg(connection_info_struct* con_info);
int HandleStopTg(connection_info_struct* con_info);

// Settings.
int HandleGetOptions(connection_info_struct* con_info);
int HandleSetOptions(connection_info_struct* con_info);

#endif
