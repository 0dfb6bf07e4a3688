/*
 * Builds the JSON text of an overlay request and turns the bytes of an answer into an int.
 */
#include "OverlayWire.h"

#include "core/base/json_out.h"

#include <cctype>
#include <climits>

QByteArray OverlayRequestJson(quint32 msgId, const QString& path, quint32 type)
{
    JsonOut out;
    out.BeginObject().Key("msgID").UInt(msgId).Member("path", path).Key("type").UInt(type).EndObject();
    // text refers to the writer's own buffer, so the bytes are copied before out goes away.
    const std::string& text = out.Text();
    return QByteArray(text.data(), static_cast<int>(text.size()));
}

int ParseReplyNumber(const std::string& bytes)
{
    size_t i = 0;
    while (i < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[i])))
        ++i;
    bool negative = false;
    if (i < bytes.size() && (bytes[i] == '+' || bytes[i] == '-'))
        negative = bytes[i++] == '-';
    long long value = 0;
    for (; i < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[i])); ++i) {
        // Capping at INT_MAX + 1 after each digit keeps long long from overflowing on long input.
        // The extra one lets "-2147483648" reach INT_MIN, while "2147483648" ends as INT_MAX.
        value = value * 10 + (bytes[i] - '0');
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        value = -value;
    if (value > INT_MAX)
        return INT_MAX;
    return static_cast<int>(value < INT_MIN ? INT_MIN : value);
}
