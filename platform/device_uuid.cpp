#include "platform/device_uuid.h"

#include "platform/machine_id_format.h"

#include <fstream>

namespace vbplatform {

std::optional<std::string> ReadDeviceUuidFrom(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    // A machine id is one short line; read a little more than that so a
    // strange file cannot make us read much.
    std::string line;
    char c;
    while (line.size() < 64 && in.get(c) && c != '\n')
        line.push_back(c);
    return FormatMachineId(line);
}

std::optional<std::string> ReadDeviceUuid()
{
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        if (auto uuid = ReadDeviceUuidFrom(path))
            return uuid;
    }
    return std::nullopt;
}

}  // namespace vbplatform
