// Turns a machine id (32 hexadecimal digits) into the device uuid form.
#ifndef VELBROOK_PLATFORM_MACHINE_ID_FORMAT_H
#define VELBROOK_PLATFORM_MACHINE_ID_FORMAT_H

#include <optional>
#include <string>
#include <string_view>

namespace vbplatform {

// "3d1219c7c4c5404aaa1f6d2a48adfda4" -> "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4".
// Surrounding white space (the file's line end) is ignored; anything that is
// not exactly 32 hexadecimal digits gives no value.
std::optional<std::string> FormatMachineId(std::string_view raw);

}  // namespace vbplatform

#endif
