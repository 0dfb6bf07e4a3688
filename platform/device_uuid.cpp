#include "platform/device_uuid.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fstream>

namespace vbplatform {

namespace {

// This application's own key for the derivation. Not a secret: it only
// keeps our uuid apart from what other programs derive from the same
// machine id. Changing it changes every device's uuid, so it is fixed.
constexpr Id128 kApplicationKey = {0xfb, 0x9b, 0xeb, 0xd9, 0x6b, 0xa7, 0x47, 0x0e,
                                   0x9d, 0x39, 0x38, 0x01, 0x9c, 0xd8, 0xb3, 0x27};

}  // namespace

std::optional<std::string> DeviceUuidFromMachineId(const Id128& machineId)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), machineId.data(), static_cast<int>(machineId.size()), kApplicationKey.data(),
             kApplicationKey.size(), digest, &length) == nullptr ||
        length < 16)
        return std::nullopt;
    Id128 uuid{};
    for (size_t i = 0; i < uuid.size(); ++i)
        uuid[i] = digest[i];
    // Version 4, variant 1: the form of a random uuid.
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
    return FormatUuid(uuid);
}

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
    const auto machineId = ParseMachineId(line);
    if (!machineId)
        return std::nullopt;
    return DeviceUuidFromMachineId(*machineId);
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
