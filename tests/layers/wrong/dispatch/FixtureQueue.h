#pragma once
#include "core/base/fixture_log.h"
