// The gate thread's settings in the gate tests: no companion program is
// ever started (the in-process companion serves), short waits, the
// scripted core in place of the transfer core, the given file operations.
#pragma once

#include <memory>

#include "AutoSendTestSupport.h"
#include "HGateWorkThread.h"

GateWorkOptions FastGateWorkOptions(std::shared_ptr<ScriptedCore> core, GateFileOps* ops);
