// The device uuid: a stable identifier of this machine that the server
// uses to tell devices apart. On Linux it is derived from the systemd
// machine id, which must not be shown to anyone as it is (machine-id(5)):
// the uuid is a keyed hash of it, so it names this machine for this
// application only and gives the machine id away to nobody.
#ifndef VELBROOK_PLATFORM_DEVICE_UUID_H
#define VELBROOK_PLATFORM_DEVICE_UUID_H

#include "platform/machine_id_format.h"

#include <optional>
#include <string>

namespace vbplatform {

// The device uuid of the machine whose id this is: HMAC-SHA-256 keyed with
// the machine id over the application's fixed key, its first 16 bytes made
// a version 4 uuid, upper-case 8-4-4-4-12 (the same value as systemd's
// sd_id128_get_machine_app_specific with that key). No value when the
// hash cannot be made: the machine id itself is never the answer.
std::optional<std::string> DeviceUuidFromMachineId(const Id128& machineId);

// The device uuid of this machine, from /etc/machine-id, else
// /var/lib/dbus/machine-id. No value when neither is usable.
std::optional<std::string> ReadDeviceUuid();

// The same from one given file (the first line of it).
std::optional<std::string> ReadDeviceUuidFrom(const std::string& path);

}  // namespace vbplatform

#endif
