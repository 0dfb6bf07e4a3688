// Scheduler pauses for tests whose sessions should poll and retry quickly.
#pragma once

#include "dispatch/DispatchTiming.h"

inline DispatchTiming ShortDispatchTiming()
{
    DispatchTiming t;
    t.outNetworkPauseMs = 20;
    t.idlePauseMs = 20;
    t.refusedStartPauseMs = 20;
    t.pollAgainWaitMs = 20;
    t.pollBatchWaitMs = 20;
    return t;
}
