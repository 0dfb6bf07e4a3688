/*
 * Returns the identity strings supplied to the build as macros.
 */
#include "core/base/build_identity.h"

const char* BuildAppId()
{
    return VELBROOK_APP_ID;
}

const char* BuildAppKey()
{
    return VELBROOK_APP_KEY;
}
