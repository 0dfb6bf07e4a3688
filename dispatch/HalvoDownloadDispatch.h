// The download scheduler.
#pragma once

#include "HalvoDispatch.h"

class HalvoDownloadDispatch : public HalvoDispatch {
    Q_OBJECT
public:
    HalvoDownloadDispatch(DispatchCoreLink* core, HLVC_HANDLE handle, HalvoDao* store, int limit,
                          const QString& downloadDir, const DispatchTiming& timing = DispatchTiming());
    // Overrides a virtual destructor, so deleting through a HalvoDispatch pointer also reaches the
    // EndThread() call made here.
    ~HalvoDownloadDispatch() override;
};
