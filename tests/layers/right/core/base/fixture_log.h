#pragma once
#include "karst/karst_fixture.h"
