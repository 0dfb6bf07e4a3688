/* HalvoKit stand-in: the transfer library interface of the Velbrook Client.
 *
 * A session is opened on a handle with HLVC_ActiveApp, moves file bytes
 * through the caller's I/O callbacks and reports what happens through one
 * notifier. Every HLVC_* call runs on the caller's thread and never calls
 * back into the caller: the notifier and the I/O callbacks run only on the
 * library's own threads, with no library lock held, so they may call any
 * HLVC_* function again (except HLVC_CloseActiveApp and HLVC_Close of their
 * own handle).
 *
 * Results: 0 success, otherwise one of the HLVC_E_* codes. Texts are
 * NUL-terminated UTF-8. Id arrays are contiguous blocks of HLVC_ID_SIZE
 * bytes, each a NUL-terminated id. Records use host byte order.
 */
#ifndef HALVOKIT_H
#define HALVOKIT_H

#include <stddef.h>
#include <stdint.h>

#if defined(HALVOKIT_BUILD)
#define HLVC_API __attribute__((visibility("default")))
#else
#define HLVC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- sizes ------------------------------------------------------------ */

#define HLVC_ID_SIZE 128            /* one id buffer: at most 127 bytes + NUL */
#define HLVC_PACKAGE_RECORD_SIZE 6008

/* ---- result codes ------------------------------------------------------ */

enum {
    HLVC_OK = 0,
    HLVC_E_INVALID = 3,           /* bad handle, argument, id or option width */
    HLVC_E_STORE = 5,             /* the server store could not be read or written (worth a retry) */
    HLVC_E_NO_SESSION = 8,        /* no active session on the handle */
    HLVC_E_UNKNOWN_OPTION = 9,    /* option id not known */
    HLVC_E_BUFFER = 10,           /* output buffer too small */
    HLVC_E_TOKEN = 12,            /* activation refused: the server knows no such token */
    HLVC_E_NOT_FOUND = 13,        /* unknown file or package, or nothing to stop */
    HLVC_E_SESSION_ACTIVE = 15,   /* the handle has a session already (use the force flag) */
    HLVC_E_BUSY = 16,             /* the file is in flight on this side already (worth a retry) */
    HLVC_E_IO = 19,               /* an I/O callback failed or read short */
    HLVC_E_DONE = 20,             /* start refused: the file is complete already */
    HLVC_E_NOT_DOWNLOADABLE = 21, /* start refused: the file cannot be received now */
    HLVC_E_NOT_PERMITTED = 24     /* neither the sender nor a receiver of the package */
};

/* ---- event types (second argument of the notifier) --------------------- */

enum {
    HLVC_EVT_ONLINE = 0,
    HLVC_EVT_UPLOAD_START = 16,
    HLVC_EVT_UPLOAD_STOP = 17,          /* stopped with an error (record's error) */
    HLVC_EVT_UPLOAD_STOP_REQUEST = 18,  /* stopped on request */
    HLVC_EVT_UPLOAD_FINISH = 19,
    HLVC_EVT_DOWNLOAD_START = 32,
    HLVC_EVT_DOWNLOAD_STOP = 33,
    HLVC_EVT_DOWNLOAD_STOP_REQUEST = 34,
    HLVC_EVT_DOWNLOAD_FINISH = 35,
    HLVC_EVT_PACKAGE_CREATED = 256,
    HLVC_EVT_PACKAGE_257 = 257,
    HLVC_EVT_PACKAGE_258 = 258,
    HLVC_EVT_NEW_PACKAGE = 512,         /* a package to download arrived */
    HLVC_EVT_PACKAGE_513 = 513,
    HLVC_EVT_PACKAGE_514 = 514,
    HLVC_EVT_IO_OVERLOAD = 4096,
    HLVC_EVT_IO_OVERLOAD_LIFTED = 4097,
    HLVC_EVT_OFFLINE = 0x7fffffff       /* record's error: 1005..1007 network, 1163 re-activate, 1225 kicked */
};

/* ---- option ids ------------------------------------------------------ */

enum {
    /* read with HLVC_GetOpt, text */
    HLVC_OPT_USER_ID = 0x1000000,         /* 128-byte buffer; needs a session */
    HLVC_OPT_ACCOUNT_NAME = 0x1000001,    /* 128-byte buffer; needs a session */
    HLVC_OPT_ENGINE_VERSION = 0x1000006,  /* 32-byte buffer; any handle */
    HLVC_OPT_LIBRARY_VERSION = 0x1000007, /* 32-byte buffer; any handle */
    /* set with HLVC_SetOpt (and read back with HLVC_GetOpt) */
    HLVC_OPT_LOG_LEVEL = 0x2000000,       /* int32, 0 (quiet) .. 4 (verbose) */
    HLVC_OPT_CLIENT_LOG = 0x2000001,      /* text, length without NUL: library log file */
    HLVC_OPT_MAX_UPLOAD_BITRATE = 0x2000002,   /* uint64 bits per second, 0 unlimited */
    HLVC_OPT_MAX_DOWNLOAD_BITRATE = 0x2000003, /* uint64 bits per second, 0 unlimited */
    HLVC_OPT_ENCRYPTION_TYPE = 0x2000004, /* int32, stored only */
    HLVC_OPT_MTU_SIZE = 0x2000005,        /* int32, stored only */
    HLVC_OPT_DIGEST_METHOD = 0x2000007,   /* int32, stored only */
    HLVC_OPT_BACKEND_TYPE = 0x2000010,    /* int32, stored only */
    HLVC_OPT_ENGINE_LOG = 0x2000011,      /* text: transfer log file */
    /* this library's own */
    HLVC_OPT_STORE_ROOT = 0x2100000,      /* text: store root for the next activation
                                             (default: $HALVOKIT_STORE, else the data folder) */
    HLVC_OPT_PACKAGE_POLL_MS = 0x2100001  /* int32: how often a session looks for new
                                             packages in the store, 10..60000, default 500 */
};

/* ---- records ----------------------------------------------------------- */

/* Event record handed to the notifier; owned by the library, valid during the call. */
typedef struct NotifierEvent {
    char projectId[128];
    char pkgId[128];
    char fileId[128];
    int32_t error;
} NotifierEvent;

/* Progress of one file on one side. state: 0 idle, 1 transferring, 2 finished, 3 stopped. */
typedef struct FileTransferDetail {
    char fileId[128];
    int64_t startTime;      /* Unix seconds */
    int64_t finishTime;     /* Unix seconds, 0 until finished */
    int64_t lastTime;       /* Unix seconds of the last progress */
    int64_t totalPauseTime; /* seconds spent stopped between runs */
    int64_t durationTime;   /* seconds spent transferring */
    int64_t remainTime;     /* estimated seconds left */
    int64_t finishSize;     /* bytes done */
    int64_t bitrate;        /* bits per second of the current run */
    float percent;          /* 0..100 */
    int32_t state;
} FileTransferDetail;

/* One package entry at package creation. composition 0 ordinary, 4 merged container. */
typedef struct FileEnt {
    int32_t composition;
    char name[512];
    int32_t type;           /* 1 file or container, 0 folder */
    int32_t mode;
    int32_t reserved0;
    int64_t size;
    char path[512];         /* folder of the entry inside the package */
    char abs_path[1024];    /* local path (the key of a merged container) */
    int32_t digest_method;
    char digest[128];
    int32_t encryption_type;
    int32_t encryption_block_size;
    int32_t reserved1;
} FileEnt;

/* One receiver (a user id of the server). */
typedef struct ReceiverEnt {
    char id[128];
    char reserved[512];
} ReceiverEnt;

/* A file of a package, as the downloadable query answers it. */
typedef struct FileStat_t {
    char id[128];
    int32_t composition;
    char name[512];
    int32_t type;
    int32_t mode;
    int32_t reserved0;
    int64_t size;
    char path[512];
    char abs_path[1024];
    int32_t digest_method;
    char digest[128];
    int32_t encryption_type;
    int32_t encryption_block_size;
    char package_id[128];
    char project_id[128];
    int32_t reserved1;
} FileStat_t;

/* A package; the head of the package record. */
typedef struct PackageStat_t {
    char id[128];
    char project_id[128];
    char project_name[512];
    char title[150];
    char notes[450];
    int64_t create_at;      /* Unix seconds */
    int64_t size;
    int32_t files_num;
    int32_t files_num_file;
} PackageStat_t;

/* The 6008-byte package record of HLVC_CreatePackage(V3) and HLVC_GetPackageInfo. */
typedef struct PackageRecord_t {
    PackageStat_t pkg;
    char sender[HLVC_PACKAGE_RECORD_SIZE - sizeof(PackageStat_t)]; /* sender's account name */
} PackageRecord_t;

/* I/O callbacks; every one gets the table's context as its last argument.
 * kind is the entry's composition (4: merged container). */
typedef int (*HLVC_IOCreate)(const char *path, int mode, int64_t size, void *ctx);
typedef int (*HLVC_IODelete)(const char *path, void *ctx);
typedef int (*HLVC_IOStat)(const char *path, int64_t *size, void *ctx);
typedef void *(*HLVC_IOOpen)(const char *path, int kind, int64_t offset, void *ctx);
typedef int (*HLVC_IOClose)(void *file, void *ctx);
typedef int (*HLVC_IORead)(void *file, void *buf, int len, void *ctx);
typedef int (*HLVC_IOWrite)(void *file, const void *data, int len, void *ctx);
typedef int (*HLVC_IOSeek)(void *file, int64_t offset, int origin, void *ctx);
typedef int (*HLVC_IOReadAt)(void *file, int64_t offset, void *buf, int len, void *ctx);
typedef int (*HLVC_IOWriteAt)(void *file, int64_t offset, const void *data, int len, void *ctx);

typedef struct IOCallbackTable {
    HLVC_IOCreate Create;
    HLVC_IODelete Delete;
    HLVC_IOStat Stat;
    HLVC_IOOpen Open;
    HLVC_IOClose Close;
    HLVC_IORead Read;
    HLVC_IOWrite Write;
    HLVC_IOSeek Seek;
    HLVC_IOReadAt ReadAt;
    HLVC_IOWriteAt WriteAt;
    void *context;
} IOCallbackTable;

enum { HLVC_SIDE_SEND = 0, HLVC_SIDE_RECEIVE = 1 };

/* Notifier: handle, event type, NotifierEvent*, the user pointer given at registration. */
typedef int (*HLVC_Notifier)(void *handle, int type, void *record, void *context);

typedef struct HlvcHandle *HLVC_HANDLE;

/* ---- functions ----------------------------------------------------------- */

/* A handle for one server address (https flag, domain, port); NULL on bad input. */
HLVC_API HLVC_HANDLE HLVC_Open(int https, const char *domain, int port);
HLVC_API int HLVC_SetServerInfo(HLVC_HANDLE h, int https, const char *domain, int port);
/* Activates the user whose token the server knows. With force 0 an existing
 * session of the handle answers HLVC_E_SESSION_ACTIVE; with force set it is closed first. */
HLVC_API int HLVC_ActiveApp(HLVC_HANDLE h, const char *token, int osType, const char *osDetail,
                            const char *appVersion, const char *appId, const char *appKey,
                            const char *deviceUuid, int language, int force);
HLVC_API int HLVC_GetOpt(HLVC_HANDLE h, int id, void *buf, int size);
HLVC_API int HLVC_SetOpt(HLVC_HANDLE h, int id, const void *value, int length);
/* The session keeps its download records (table file_download) in this SQLite file. */
HLVC_API int HLVC_RegistUsrDB(HLVC_HANDLE h, const char *path);
HLVC_API int HLVC_SetIOCallbacks(HLVC_HANDLE h, int side, const IOCallbackTable *table);
/* Events held since the activation are delivered from now on, in order. */
HLVC_API int HLVC_RegistNotifier(HLVC_HANDLE h, HLVC_Notifier notifier, void *context);
HLVC_API int HLVC_CreatePackageV3(HLVC_HANDLE h, const char *projectId, const char *title,
                                  const char *notes, const ReceiverEnt *receivers, int receiverCount,
                                  const FileEnt *files, int fileCount, int fileNumTotal,
                                  int dirNumTotal, int dirNumEmpty, PackageRecord_t *out);
HLVC_API int HLVC_CreatePackage(HLVC_HANDLE h, const char *projectId, const char *title,
                                const char *notes, const ReceiverEnt *receivers, int receiverCount,
                                const FileEnt *files, int fileCount, PackageRecord_t *out);
/* Start a transfer; 0 means exactly one start event and then exactly one of
 * finish / stop with error / stop on request follow. flag is ignored. */
HLVC_API int HLVC_SendFile(HLVC_HANDLE h, const char *fileId, int flag);
HLVC_API int HLVC_ReceiveFile(HLVC_HANDLE h, const char *fileId, const char *destDir, int flag);
/* Request a stop and return; the terminal event confirms it. */
HLVC_API int HLVC_StopSendFile(HLVC_HANDLE h, const char *fileId);
HLVC_API int HLVC_StopReceiveFile(HLVC_HANDLE h, const char *fileId);
/* ids: count blocks of HLVC_ID_SIZE bytes; *outCount: capacity of out on entry,
 * records filled on return (one per valid id, in id order). */
HLVC_API int HLVC_GetFilesTransferDetail(HLVC_HANDLE h, int side, const char *ids, int count,
                                         FileTransferDetail *out, int *outCount);
/* The files among ids that this user can receive now; *outCount as above. */
HLVC_API int HLVC_GetDownloadableFileInfos(HLVC_HANDLE h, const char *ids, int count,
                                           FileStat_t *out, int *outCount);
/* Forgets the receive-side details, records and partial files of these ids. flag is ignored. */
HLVC_API int HLVC_ResetFilesTransferDetail(HLVC_HANDLE h, int flag, const char *ids, int count);
HLVC_API int HLVC_GetPackageInfo(HLVC_HANDLE h, int flag, const char *pkgId, PackageRecord_t *out);
/* Stops and joins the session's workers, drops undelivered events; no callback
 * of the session runs after it returns. */
HLVC_API int HLVC_CloseActiveApp(HLVC_HANDLE h);
HLVC_API int HLVC_Close(HLVC_HANDLE h);

#ifdef __cplusplus
}
#endif

/* ---- layout checks --------------------------------------------------------- */

#ifdef __cplusplus
#define HLVC_STATIC_ASSERT static_assert
#else
#define HLVC_STATIC_ASSERT _Static_assert
#endif

HLVC_STATIC_ASSERT(offsetof(NotifierEvent, projectId) == 0, "NotifierEvent.projectId");
HLVC_STATIC_ASSERT(offsetof(NotifierEvent, pkgId) == 128, "NotifierEvent.pkgId");
HLVC_STATIC_ASSERT(offsetof(NotifierEvent, fileId) == 256, "NotifierEvent.fileId");
HLVC_STATIC_ASSERT(offsetof(NotifierEvent, error) == 384, "NotifierEvent.error");
HLVC_STATIC_ASSERT(sizeof(NotifierEvent) == 388, "NotifierEvent size");

HLVC_STATIC_ASSERT(offsetof(FileTransferDetail, fileId) == 0, "FileTransferDetail.fileId");
HLVC_STATIC_ASSERT(offsetof(FileTransferDetail, startTime) == 128, "FileTransferDetail.startTime");
HLVC_STATIC_ASSERT(offsetof(FileTransferDetail, finishTime) == 136, "FileTransferDetail.finishTime");
HLVC_STATIC_ASSERT(offsetof(FileTransferDetail, lastTime) == 144, "FileTransferDetail.lastTime");
HLVC_STATIC_ASSERT(offsetof(FileTransferDetail, totalPauseTime) == 152, "FileTransferDetail.totalPauseTime");
HLVC_STATIC_ASSERT(offsetof(FileTransferDetail, durationTime) == 160, "FileTransferDetail.durationTime");
HLVC_STATIC_ASSERT(offsetof(FileTransferDetail, remainTime) == 168, "FileTransferDetail.remainTime");
HLVC_STATIC_ASSERT(offsetof(FileTransferDetail, finishSize) == 176, "FileTransferDetail.finishSize");
HLVC_STATIC_ASSERT(offsetof(FileTransferDetail, bitrate) == 184, "FileTransferDetail.bitrate");
HLVC_STATIC_ASSERT(offsetof(FileTransferDetail, percent) == 192, "FileTransferDetail.percent");
HLVC_STATIC_ASSERT(offsetof(FileTransferDetail, state) == 196, "FileTransferDetail.state");
HLVC_STATIC_ASSERT(sizeof(FileTransferDetail) == 200, "FileTransferDetail size");

HLVC_STATIC_ASSERT(offsetof(FileEnt, composition) == 0, "FileEnt.composition");
HLVC_STATIC_ASSERT(offsetof(FileEnt, name) == 4, "FileEnt.name");
HLVC_STATIC_ASSERT(offsetof(FileEnt, type) == 516, "FileEnt.type");
HLVC_STATIC_ASSERT(offsetof(FileEnt, mode) == 520, "FileEnt.mode");
HLVC_STATIC_ASSERT(offsetof(FileEnt, size) == 528, "FileEnt.size");
HLVC_STATIC_ASSERT(offsetof(FileEnt, path) == 536, "FileEnt.path");
HLVC_STATIC_ASSERT(offsetof(FileEnt, abs_path) == 1048, "FileEnt.abs_path");
HLVC_STATIC_ASSERT(offsetof(FileEnt, digest_method) == 2072, "FileEnt.digest_method");
HLVC_STATIC_ASSERT(offsetof(FileEnt, digest) == 2076, "FileEnt.digest");
HLVC_STATIC_ASSERT(offsetof(FileEnt, encryption_type) == 2204, "FileEnt.encryption_type");
HLVC_STATIC_ASSERT(offsetof(FileEnt, encryption_block_size) == 2208, "FileEnt.encryption_block_size");
HLVC_STATIC_ASSERT(sizeof(FileEnt) == 2216, "FileEnt size");

HLVC_STATIC_ASSERT(offsetof(ReceiverEnt, id) == 0, "ReceiverEnt.id");
HLVC_STATIC_ASSERT(offsetof(ReceiverEnt, reserved) == 128, "ReceiverEnt.reserved");
HLVC_STATIC_ASSERT(sizeof(ReceiverEnt) == 640, "ReceiverEnt size");

HLVC_STATIC_ASSERT(offsetof(FileStat_t, id) == 0, "FileStat_t.id");
HLVC_STATIC_ASSERT(offsetof(FileStat_t, composition) == 128, "FileStat_t.composition");
HLVC_STATIC_ASSERT(offsetof(FileStat_t, name) == 132, "FileStat_t.name");
HLVC_STATIC_ASSERT(offsetof(FileStat_t, type) == 644, "FileStat_t.type");
HLVC_STATIC_ASSERT(offsetof(FileStat_t, mode) == 648, "FileStat_t.mode");
HLVC_STATIC_ASSERT(offsetof(FileStat_t, size) == 656, "FileStat_t.size");
HLVC_STATIC_ASSERT(offsetof(FileStat_t, path) == 664, "FileStat_t.path");
HLVC_STATIC_ASSERT(offsetof(FileStat_t, abs_path) == 1176, "FileStat_t.abs_path");
HLVC_STATIC_ASSERT(offsetof(FileStat_t, digest_method) == 2200, "FileStat_t.digest_method");
HLVC_STATIC_ASSERT(offsetof(FileStat_t, digest) == 2204, "FileStat_t.digest");
HLVC_STATIC_ASSERT(offsetof(FileStat_t, encryption_type) == 2332, "FileStat_t.encryption_type");
HLVC_STATIC_ASSERT(offsetof(FileStat_t, encryption_block_size) == 2336, "FileStat_t.encryption_block_size");
HLVC_STATIC_ASSERT(offsetof(FileStat_t, package_id) == 2340, "FileStat_t.package_id");
HLVC_STATIC_ASSERT(offsetof(FileStat_t, project_id) == 2468, "FileStat_t.project_id");
HLVC_STATIC_ASSERT(sizeof(FileStat_t) == 2600, "FileStat_t size");

HLVC_STATIC_ASSERT(offsetof(PackageStat_t, id) == 0, "PackageStat_t.id");
HLVC_STATIC_ASSERT(offsetof(PackageStat_t, project_id) == 128, "PackageStat_t.project_id");
HLVC_STATIC_ASSERT(offsetof(PackageStat_t, project_name) == 256, "PackageStat_t.project_name");
HLVC_STATIC_ASSERT(offsetof(PackageStat_t, title) == 768, "PackageStat_t.title");
HLVC_STATIC_ASSERT(offsetof(PackageStat_t, notes) == 918, "PackageStat_t.notes");
HLVC_STATIC_ASSERT(offsetof(PackageStat_t, create_at) == 1368, "PackageStat_t.create_at");
HLVC_STATIC_ASSERT(offsetof(PackageStat_t, size) == 1376, "PackageStat_t.size");
HLVC_STATIC_ASSERT(offsetof(PackageStat_t, files_num) == 1384, "PackageStat_t.files_num");
HLVC_STATIC_ASSERT(offsetof(PackageStat_t, files_num_file) == 1388, "PackageStat_t.files_num_file");
HLVC_STATIC_ASSERT(sizeof(PackageStat_t) == 1392, "PackageStat_t size");

HLVC_STATIC_ASSERT(offsetof(PackageRecord_t, pkg) == 0, "PackageRecord_t.pkg");
HLVC_STATIC_ASSERT(offsetof(PackageRecord_t, sender) == 1392, "PackageRecord_t.sender");
HLVC_STATIC_ASSERT(sizeof(PackageRecord_t) == HLVC_PACKAGE_RECORD_SIZE, "PackageRecord_t size");

HLVC_STATIC_ASSERT(offsetof(IOCallbackTable, Create) == 0, "IOCallbackTable.Create");
HLVC_STATIC_ASSERT(offsetof(IOCallbackTable, Delete) == 1 * sizeof(void *), "IOCallbackTable.Delete");
HLVC_STATIC_ASSERT(offsetof(IOCallbackTable, Stat) == 2 * sizeof(void *), "IOCallbackTable.Stat");
HLVC_STATIC_ASSERT(offsetof(IOCallbackTable, Open) == 3 * sizeof(void *), "IOCallbackTable.Open");
HLVC_STATIC_ASSERT(offsetof(IOCallbackTable, Close) == 4 * sizeof(void *), "IOCallbackTable.Close");
HLVC_STATIC_ASSERT(offsetof(IOCallbackTable, Read) == 5 * sizeof(void *), "IOCallbackTable.Read");
HLVC_STATIC_ASSERT(offsetof(IOCallbackTable, Write) == 6 * sizeof(void *), "IOCallbackTable.Write");
HLVC_STATIC_ASSERT(offsetof(IOCallbackTable, Seek) == 7 * sizeof(void *), "IOCallbackTable.Seek");
HLVC_STATIC_ASSERT(offsetof(IOCallbackTable, ReadAt) == 8 * sizeof(void *), "IOCallbackTable.ReadAt");
HLVC_STATIC_ASSERT(offsetof(IOCallbackTable, WriteAt) == 9 * sizeof(void *), "IOCallbackTable.WriteAt");
HLVC_STATIC_ASSERT(offsetof(IOCallbackTable, context) == 10 * sizeof(void *), "IOCallbackTable.context");
HLVC_STATIC_ASSERT(sizeof(IOCallbackTable) == 11 * sizeof(void *), "IOCallbackTable size");

#undef HLVC_STATIC_ASSERT

#endif
