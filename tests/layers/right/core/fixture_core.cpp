#include "core/base/fixture_log.h"
#include "karst_fixture.h"
#include <vector>
