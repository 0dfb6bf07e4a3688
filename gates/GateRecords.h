// Plain records of the transfer gates: a gate's settings, the form in which
// a gate is reported, the rows of the gate list and of a gate's file table,
// and the files that wait to be packaged. Value types without behaviour.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Settings of one gate, in the order of its tgbase.dat.
struct TGBase {
    QString tgPath;          // gate folder, absolute, no trailing "/"
    QString tgName;
    qint64 createTime = 0;   // as the creator set it
    qint64 pkgSize = 0;      // bytes at which automatic packaging closes a package
    QString notes;
    QString projectID;
    QString ownerID;
    QStringList receiverIDs;
    qint32 fileSortType = 0; // 0 name, 1 modification time, 2 size, 128 type; else name
    qint32 depth = 0;        // watch depth; 0 unlimited
    qint8 isShowHiddenFile = 0;
    quint8 uploadedOption = 0; // after upload: 0 kept, 1 deleted, 2 moved to "Sent"
};

// A gate as the registry reports it: its settings and whether it is started.
struct RealTimeGate : TGBase {
    qint32 enable = 0;       // 1 started, 0 stopped
};

// What happens to a gate file after its upload.
enum TGUploadedOption : quint8 {
    TG_UPLOADED_KEEP = 0,
    TG_UPLOADED_DELETE = 1,
    TG_UPLOADED_MOVE_TO_SENT = 2,
};

// One row of the user's gate list (tg_record).
struct TGRecord {
    QString tgID;
    QString tgPath;
    QString ownerID;
    qint64 buildTime = 0;    // Unix seconds
    qint32 enable = 0;       // 1 started, 0 stopped
    qint32 delete_tag = 0;   // 0 live, 1 deleted
};

// Entry types of TGFile and DispatchLiveFile.
enum TGEntryType : qint32 {
    TG_ENTRY_FOLDER = 0,
    TG_ENTRY_FILE = 1,
};

// Upload states of a gate file (tgfstate).
enum TGFileState : qint32 {
    TG_FILE_WAITING = 0,
    TG_FILE_SENDING = 1,
    TG_FILE_SUCCESS = 2,
    TG_FILE_STOP = 3,
};

// One row of a gate's file table (tg_file): a file or empty folder that
// went into an automatic package.
struct TGFile {
    QString tgfid;
    QString tgfpath_Abs;
    qint32 tgftype = TG_ENTRY_FILE;
    quint64 tgfsize = 0;          // 0 for a folder
    qint64 lastModifiedTime = 0;  // ms since the epoch; 0 for a folder
    qint32 tgfstate = TG_FILE_WAITING;
    QString tgPath;
    QString fileID;
    QString taskID;
    QString pkgID;
    QString projectID;
};

// A file or empty folder of a gate that waits to be packaged.
struct DispatchLiveFile {
    QString path;                 // absolute
    qint32 type = TG_ENTRY_FILE;
    quint64 size = 0;             // 0 for a folder
    qint64 lastModifiedTime = 0;  // ms since the epoch; 0 for a folder
    QString tgPath;
};

// Records travel in lists of singly allocated pointers; whoever holds the
// list deletes them.
template <typename T>
void DeleteRecords(QList<T*>& records)
{
    qDeleteAll(records);
    records.clear();
}
