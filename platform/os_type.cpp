/*
 * Picks the OsType value at compile time; unrecognised platforms count as Linux.
 */
#include "platform/os_type.h"

namespace vbplatform {

int RunningOsType()
{
#if defined(__APPLE__)
    return kOsMacos;
#elif defined(_WIN32)
    return kOsWindows;
#else
    return kOsLinux;
#endif
}

}  // namespace vbplatform
