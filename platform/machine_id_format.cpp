/*
 * Parses hexadecimal text into 16 bytes and writes such bytes as a dashed uuid; FormatMachineId
 * chains the two and passes a failed parse on as no value. The bytes keep the order of the text,
 * with no endian swap.
 */
#include "platform/machine_id_format.h"

#include <cctype>

namespace vbplatform {

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<Id128> ParseMachineId(std::string_view raw)
{
    // The cast matters: std::isspace is undefined for negative char values.
    auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!raw.empty() && isSpace(raw.front()))
        raw.remove_prefix(1);
    while (!raw.empty() && isSpace(raw.back()))
        raw.remove_suffix(1);
    if (raw.size() != 32)
        return std::nullopt;
    Id128 id{};
    for (size_t i = 0; i < id.size(); ++i) {
        const int high = HexValue(raw[2 * i]);
        const int low = HexValue(raw[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // The first digit is the high half: "3d" gives 3 << 4 | 13, which is 0x3D.
        id[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return id;
}

std::string FormatUuid(const Id128& id)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < id.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 make the 8-4-4-4-12 groups: 32 digits and 4 dashes,
        // 36 characters.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(kDigits[id[i] >> 4]);
        out.push_back(kDigits[id[i] & 0x0F]);
    }
    return out;
}

std::optional<std::string> FormatMachineId(std::string_view raw)
{
    const auto id = ParseMachineId(raw);
    if (!id)
        return std::nullopt;
    return FormatUuid(*id);
}

}  // namespace vbplatform
