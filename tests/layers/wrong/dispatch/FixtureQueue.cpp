#include "FixtureQueue.h"

#include "../gates/FixtureGate.h"
  #  include "FixtureGate.h"
