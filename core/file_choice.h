// Local files named by the web page: the hand-over of a native file choice
// from the GUI thread to the waiting local API request, dropped items found
// again by name and time, and file counts below folders.
#ifndef VELBROOK_CORE_FILE_CHOICE_H
#define VELBROOK_CORE_FILE_CHOICE_H

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QWaitCondition>

#include <QtGlobal>

// One item dragged onto the web page, as the page reports it.
struct FileAttr {
    QString fileName;          // bare name, without folder
    qint64 lastModifiedTime = 0;  // milliseconds since 1970, the browser's value
};

// The hand-over of the last choice; the flag and both results only under
// m_mutex_select.
extern QMutex m_mutex_select;
extern QWaitCondition m_cond_selectfinish;
extern bool m_SelectFinish;
extern QStringList m_SelectedFileNames;
extern QString m_SelectedFolderName;

// Whether a dropped item named fileName with the browser's time itemTime
// is in folder: true with its path and whether it is a folder. "X.zip" that
// does not exist also matches a folder X (reported as not a folder, so it
// is packed). Names with a '/' or '\\', "." and ".." never match.
bool MatchDroppedFile(const QString& folder, const QString& fileName, qint64 itemTime,
                      QString& path, bool& isFolder);

// Adds the number of non-folder entries below path to counter (hidden
// entries skipped); folders reached through links are entered once per
// recursion path, so a link to an ancestor cannot loop.
void handle_getFileNumber(const QString& path, int& counter);

#endif
