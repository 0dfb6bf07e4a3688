// The device uuid: a stable identifier of this machine that the server
// uses to tell devices apart. On Linux it comes from the systemd machine id.
#ifndef VELBROOK_PLATFORM_DEVICE_UUID_H
#define VELBROOK_PLATFORM_DEVICE_UUID_H

#include <optional>
#include <string>

namespace vbplatform {

// Reads the machine id from /etc/machine-id, else /var/lib/dbus/machine-id,
// formatted as upper-case 8-4-4-4-12 hex. No value when neither is usable.
std::optional<std::string> ReadDeviceUuid();

// The same from one given file (the first line of it).
std::optional<std::string> ReadDeviceUuidFrom(const std::string& path);

}  // namespace vbplatform

#endif
