#pragma once
#include "dispatch/FixtureQueue.h"
#include <QString>
