#include "platform/machine_id_format.h"

#include <cctype>

namespace vbplatform {

std::optional<std::string> FormatMachineId(std::string_view raw)
{
    auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!raw.empty() && isSpace(raw.front()))
        raw.remove_prefix(1);
    while (!raw.empty() && isSpace(raw.back()))
        raw.remove_suffix(1);
    if (raw.size() != 32)
        return std::nullopt;

    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < raw.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(raw[i]);
        if (!std::isxdigit(c))
            return std::nullopt;
        if (i == 8 || i == 12 || i == 16 || i == 20)
            out.push_back('-');
        out.push_back(static_cast<char>(std::toupper(c)));
    }
    return out;
}

}  // namespace vbplatform
