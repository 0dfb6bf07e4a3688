// The transfer engine's file I/O: ten callbacks that the core installs for
// each session, one table for the sending side and one for the receiving
// side. Plain files go through C streams; a merged container exists on the
// sending side only as the small-file records of the session and is served
// as one merged stream built from them.
#ifndef VELBROOK_CORE_IO_CALLBACKS_H
#define VELBROOK_CORE_IO_CALLBACKS_H

#include "dispatch/SFile.h"
#include "halvokit/halvokit.h"

#include <QList>
#include <QMutex>
#include <QString>

#include <cstdint>

// The session's merged small-file records and the download folder. Every
// read and write of files or downloadDir happens under mutex; the context
// owns the SFile records.
struct SmallFileContext {
    QList<SFile*> files;
    QString downloadDir;
    QMutex mutex;

    SmallFileContext() = default;
    SmallFileContext(const SmallFileContext&) = delete;
    SmallFileContext& operator=(const SmallFileContext&) = delete;
    ~SmallFileContext();

    // Appends records (the context takes ownership).
    void Append(const QList<SFile*>& records);
    // Removes and frees every record of that container.
    int RemoveContainer(const QString& containerPath);
    void SetDownloadDir(const QString& dir);
    int Size();
};

// The entry kind of a merged container (the package entry's composition).
constexpr int kMergedContainerKind = 4;

extern "C" {
int IO_Create(const char* path, int mode, int64_t size, void* ctx);
int IO_Delete(const char* path, void* ctx);
int IO_Stat(const char* path, int64_t* size, void* ctx);
void* IO_Open_Send(const char* path, int kind, int64_t offset, void* ctx);
void* IO_Open_Receive(const char* path, int kind, int64_t offset, void* ctx);
int IO_Close(void* handle, void* ctx);
int IO_Read(void* handle, void* buffer, int length, void* ctx);
int IO_Write(void* handle, const void* data, int length, void* ctx);
int IO_Seek(void* handle, int64_t offset, int origin, void* ctx);
int IO_ReadAt(void* handle, int64_t offset, void* buffer, int length, void* ctx);
int IO_WriteAt(void* handle, int64_t offset, const void* data, int length, void* ctx);
}

// The table of one side (HLVC_SIDE_SEND or HLVC_SIDE_RECEIVE) with context.
IOCallbackTable MakeIOCallbackTable(int side, SmallFileContext* context);

#endif
