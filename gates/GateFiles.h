// Path and folder helpers of the transfer gates. Stateless, no locks; safe
// from any thread.
#pragma once

#include <QDir>
#include <QFileInfo>
#include <QList>
#include <QString>

// path with "/" appended unless it already ends with one ("" gives "/").
QString AddSuffix(const QString& path);
// path without any trailing "/" ("/" gives "").
QString RemoveSuffix(const QString& path);

// Places inside a gate folder.
QString GateConfigDir(const QString& tgPath);    // tgPath/.tg
QString GateBaseFilePath(const QString& tgPath); // tgPath/.tg/tgbase.dat
QString GateFileDbPath(const QString& tgPath);   // tgPath/.tg/tgfile.db
QString GateLogDir(const QString& tgPath);       // tgPath/.tg/tglog

// True when path equals tgPath or lies below it (tgPath followed by "/").
bool PathIsInGate(const QString& path, const QString& tgPath);

// The name exists, as anything, a dangling link included.
bool Lexists(const QString& path);

// True when the folder holds a gate's settings file (.tg/tgbase.dat).
bool IsGateFolder(const QString& path);

// True when the folder exists and holds no file or folder, hidden ones
// counted, symbolic links not.
bool IsEmptyDir(const QString& path);
// As IsEmptyDir, but a lone ".DS_Store" counts as empty too.
bool IsEmptyDirIngoreDSStore(const QString& path);

// Removes the folder's files and sub-folders, then the folder itself.
// Failures are ignored; symbolic links are never followed or removed, so a
// folder holding one stays.
void RemovefilesInDir(const QString& path);

// Appends the gate's files and folders below dir to out, depth first: the
// files of a folder, then each sub-folder followed by its own contents.
// sortType 0 name, 1 modification time, 2 size, 128 type, anything else
// name. Hidden entries only with showHidden; symbolic links, files named
// "desktop.ini", folders named ".tg" or "Sent" and sub-folders that are
// gates themselves are left out with everything below them.
void GetFilesInDir(const QString& dir, int sortType, bool showHidden, QList<QFileInfo>& out);
// A gate's fileSortType as a listing order (1 time, 2 size, 128 type, else name).
QDir::SortFlags SortFlagsFor(int sortType);

// 0 and the file's size (symbolic links followed); -1 when the file cannot
// be examined, size untouched. Works for names that are not valid UTF-8.
int GetFileSize(const QString& path, unsigned long long* size);
// As GetFileSize, with the modification time in milliseconds since the
// epoch from the same look (either pointer may be null).
int GetFileSizeAndTime(const QString& path, unsigned long long* size, qint64* modifiedMs);

// False while path is among entries in the expected form (a waiting folder
// only while it is still an empty folder), true otherwise.
bool FileIsRemoved(const QString& path, bool isDir, const QList<QFileInfo>& entries);
