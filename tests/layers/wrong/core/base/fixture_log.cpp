#include "core/base/fixture_log.h"

#include "platform/fixture_port.h"
// #include "gates/FixtureGate.h" is a comment, not an include.
#if defined(FIXTURE_A)
#include "core/fixture_core.h"
#else
#include "core/fixture_core.h"
#endif
#include <FixtureQueue.h>
#include <string>
