// The registry's record of one gate: its settings, whether it is started,
// and the files that wait to be packaged.
#pragma once

#include <QList>

#include <shared_mutex>

#include "GateRecords.h"

struct DispatchGate {
    TGBase base;             // base.tgPath is the gate's identity
    int enable = 0;          // 1 started, 0 stopped
    // Changed only by a thread that holds the registry's gate-list mutex
    // and this lock for writing; read under at least this lock for reading.
    QList<DispatchLiveFile*> liveFiles;
    std::shared_mutex lock;

    DispatchGate(const TGBase& settings, quint8 uploadedOption, int enabled) : base(settings), enable(enabled)
    {
        base.uploadedOption = uploadedOption;
    }
    ~DispatchGate() { qDeleteAll(liveFiles); }
    DispatchGate(const DispatchGate&) = delete;
    DispatchGate& operator=(const DispatchGate&) = delete;

    RealTimeGate Report() const
    {
        RealTimeGate g;
        static_cast<TGBase&>(g) = base;
        g.enable = enable;
        return g;
    }
};
