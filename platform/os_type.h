// The operating-system type of the running client, in the server's
// numbering.
#ifndef VELBROOK_PLATFORM_OS_TYPE_H
#define VELBROOK_PLATFORM_OS_TYPE_H

namespace vbplatform {

enum OsType : int {
    kOsLinux = 0,
    kOsWindows = 1,
    kOsMacos = 2,
    kOsIos = 3,
    kOsAndroid = 4,
};

// kOsMacos on macOS, kOsLinux on Linux, kOsWindows on Windows.
int RunningOsType();

}  // namespace vbplatform

#endif
