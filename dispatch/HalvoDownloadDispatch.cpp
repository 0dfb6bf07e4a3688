/*
 * Runs the base scheduler for this object's whole life, handing it 1 as first argument.
 */
#include "HalvoDownloadDispatch.h"

HalvoDownloadDispatch::HalvoDownloadDispatch(DispatchCoreLink* core, HLVC_HANDLE handle, HalvoDao* store,
                                             int limit, const QString& downloadDir,
                                             const DispatchTiming& timing)
    : HalvoDispatch(1, core, handle, store, limit, downloadDir, timing)
{
    start();
}

HalvoDownloadDispatch::~HalvoDownloadDispatch()
{
    // Ended here, before the base class destructor runs.
    EndThread();
}
