#pragma once
#include "core/base/fixture_log.h"
#include "dispatch/FixtureQueue.h"
#include "karst/karst_fixture.h"
