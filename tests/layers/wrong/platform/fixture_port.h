#pragma once
// A layer beside karst: neither includes the other.
#include "karst/karst_fixture.h"
