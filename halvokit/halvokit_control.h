/* Test control of the HalvoKit stand-in. For tests only: it steers every
 * session of the process (the settings are process-wide and keyed by file
 * id), so tests of the scheduler, the core or the local API can drive the
 * real library without reaching its handle. Nothing here calls back into the
 * caller; injected events arrive through the session's notifier thread.
 */
#ifndef HALVOKIT_CONTROL_H
#define HALVOKIT_CONTROL_H

#include "halvokit.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets every control setting and record below. */
HLVC_API void hlvc_ctl_reset(void);

/* The next HLVC_SendFile or HLVC_ReceiveFile of fileId answers code (one shot);
 * no transfer starts unless code is 0. */
HLVC_API void hlvc_ctl_set_start_answer(const char *fileId, int code);

/* The running transfer of fileId, or its next one, stops with event 17/33
 * carrying code (one shot). */
HLVC_API void hlvc_ctl_fail(const char *fileId, int code);

/* While on is set, a transfer of fileId (running or started later) makes no
 * progress; it stays transferring and still obeys stop requests and
 * hlvc_ctl_fail. 0 releases it. */
HLVC_API void hlvc_ctl_hold(const char *fileId, int on);

/* Every transfer moves at most chunkBytes per step and sleeps delayMs after
 * each step. 0, 0 switches pacing off. */
HLVC_API void hlvc_ctl_pace(int chunkBytes, int delayMs);

/* state 1: the file counts as downloadable whenever it exists in the store
 * (its bytes must be complete to be received); 0: never downloadable;
 * -1: the store decides (the default). */
HLVC_API void hlvc_ctl_set_downloadable(const char *fileId, int state);

/* Queues an event in the sessions of userId (NULL: every session) as if the
 * library had raised it, for example 0 online, 0x7fffffff offline with error
 * 1005/1163/1225, 512 new package, 4096/4097 I/O overload. Texts may be NULL.
 * Returns the number of sessions reached. */
HLVC_API int hlvc_ctl_inject_event(const char *userId, int type, int error, const char *pkgId,
                                   const char *projectId, const char *fileId);

/* The id counts of every HLVC_GetDownloadableFileInfos call, oldest first:
 * copies up to max of them, returns how many were recorded. */
HLVC_API int hlvc_ctl_downloadable_batches(int *sizes, int max);

/* The ids passed to HLVC_ResetFilesTransferDetail, oldest first: copies up to
 * max ids into ids (blocks of HLVC_ID_SIZE bytes), returns how many were
 * recorded. */
HLVC_API int hlvc_ctl_reset_ids(char *ids, int max);

/* While on is set, every HLVC_GetFilesTransferDetail call waits before it
 * answers; 0 lets them go. */
HLVC_API void hlvc_ctl_gate_details(int on);

/* Waits up to timeoutMs until at least count detail calls wait at the gate;
 * returns how many wait. */
HLVC_API int hlvc_ctl_wait_gated_details(int count, int timeoutMs);

/* How often fileId was asked for in HLVC_GetFilesTransferDetail since the
 * last reset. */
HLVC_API int hlvc_ctl_detail_asks(const char *fileId);

/* Adds (or replaces) a user of the server domain:port in the store under root
 * (NULL: the default root, $HALVOKIT_STORE). 0, or -1 for a bad argument or a
 * store failure. */
HLVC_API int hlvc_ctl_add_user(const char *root, const char *domain, int port, const char *userId,
                               const char *account, const char *token);

#ifdef __cplusplus
}
#endif

#endif
