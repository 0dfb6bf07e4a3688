// Own folder.
#include "karst_fixture.h"
