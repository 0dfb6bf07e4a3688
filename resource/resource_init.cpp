#include "resource/resource_init.h"

#include <QtGlobal>

#include <mutex>

// Q_INIT_RESOURCE must be used outside any namespace.
static void InitOnce()
{
    Q_INIT_RESOURCE(velbrook_resources);
}

void InitVelbrookResources()
{
    static std::once_flag once;
    std::call_once(once, InitOnce);
}
