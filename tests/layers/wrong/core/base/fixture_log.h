#pragma once
#include "halvokit/halvokit_fixture.h"
