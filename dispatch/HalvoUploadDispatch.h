// The upload scheduler.
#pragma once

#include "HalvoDispatch.h"

class HalvoUploadDispatch : public HalvoDispatch {
    Q_OBJECT
public:
    // Takes no download directory, unlike its download counterpart; timing left out means a
    // default-constructed DispatchTiming.
    HalvoUploadDispatch(DispatchCoreLink* core, HLVC_HANDLE handle, HalvoDao* store, int limit,
                        const DispatchTiming& timing = DispatchTiming());
    ~HalvoUploadDispatch() override;
};
