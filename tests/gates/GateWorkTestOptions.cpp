/*
 * Builds gate thread options with waits of at most two seconds, a start hook that launches nothing
 * and answers -1, and the caller's core for each link.
 */
#include "GateWorkTestOptions.h"

GateWorkOptions FastGateWorkOptions(std::shared_ptr<ScriptedCore> core, GateFileOps* ops)
{
    GateWorkOptions options;
    options.overlayTimings = {2000, 100, 50, 100};
    options.overlayHooks.start = [] { return qint64(-1); };
    options.overlayHooks.quit = [](qint64, int) {};
    options.sendTiming.sendPauseMs = 20;
    options.sendLink = [core](DataManager*) { return core; };
    options.syncCycleMs = 20;
    options.rescanMs = 100;
    options.fileOps = ops;
    return options;
}
