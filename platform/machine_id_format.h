// Reading a machine id (32 hexadecimal digits) and writing 16 bytes in the
// device uuid form.
#ifndef VELBROOK_PLATFORM_MACHINE_ID_FORMAT_H
#define VELBROOK_PLATFORM_MACHINE_ID_FORMAT_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vbplatform {

using Id128 = std::array<std::uint8_t, 16>;

// "3d1219c7c4c5404aaa1f6d2a48adfda4" -> its 16 bytes. Surrounding white
// space (the file's line end) is ignored; anything that is not exactly 32
// hexadecimal digits gives no value.
std::optional<Id128> ParseMachineId(std::string_view raw);

// 16 bytes as upper-case 8-4-4-4-12 hex.
std::string FormatUuid(const Id128& id);

// "3d1219c7c4c5404aaa1f6d2a48adfda4" -> "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4";
// no value where ParseMachineId gives none.
std::optional<std::string> FormatMachineId(std::string_view raw);

}  // namespace vbplatform

#endif
