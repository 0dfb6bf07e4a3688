/*
 * Runs the base scheduler with 0 as first argument and a null string as directory, from
 * construction until destruction.
 */
#include "HalvoUploadDispatch.h"

HalvoUploadDispatch::HalvoUploadDispatch(DispatchCoreLink* core, HLVC_HANDLE handle, HalvoDao* store,
                                         int limit, const DispatchTiming& timing)
    : HalvoDispatch(0, core, handle, store, limit, QString(), timing)
{
    start();
}

HalvoUploadDispatch::~HalvoUploadDispatch()
{
    EndThread();
}
