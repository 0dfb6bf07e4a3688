// Pauses and batch size of a scheduler's loop. The defaults are the
// product's; tests pass shorter pauses.
#pragma once

struct DispatchTiming {
    int outNetworkPauseMs = 1000;   // every pass while the network is out
    int idlePauseMs = 1000;         // nothing to start
    int refusedStartPauseMs = 2000; // after a refused start that is retried or final
    int pollAgainWaitMs = 5000;     // before polling a task already found without files
    int pollBatchWaitMs = 2000;     // after every polling batch
    int pollBatchSize = 200;        // most ids per downloadable query
};
