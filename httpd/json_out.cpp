/*
 * Builds JSON text by appending straight to one string. m_hasValue keeps one flag per open object
 * or array, which Separate uses to place commas, and Key marks that a value must follow its colon
 * directly. Each Begin needs its matching End, since an End pops a flag without checking that one
 * is there.
 */
#include "httpd/json_out.h"

#include <charconv>
#include <cmath>

void JsonOut::Separate()
{
    // Key has already separated the pair, so its value adds nothing. In {"a":1,"b":2} the comma
    // comes from Key("b"), not from the 2.
    if (m_afterKey) {
        m_afterKey = false;
        return;
    }
    if (!m_hasValue.empty()) {
        if (m_hasValue.back())
            m_out += ',';
        m_hasValue.back() = true;
    }
}

JsonOut& JsonOut::BeginObject()
{
    Separate();
    m_out += '{';
    m_hasValue.push_back(false);
    return *this;
}

JsonOut& JsonOut::EndObject()
{
    m_out += '}';
    m_hasValue.pop_back();
    return *this;
}

JsonOut& JsonOut::BeginArray()
{
    Separate();
    m_out += '[';
    m_hasValue.push_back(false);
    return *this;
}

JsonOut& JsonOut::EndArray()
{
    m_out += ']';
    m_hasValue.pop_back();
    return *this;
}

JsonOut& JsonOut::Key(const char* name)
{
    Separate();
    m_out += '"';
    // The name goes out unescaped, so it must hold no quote, backslash or control character.
    m_out += name;
    m_out += "\":";
    m_afterKey = true;
    return *this;
}

JsonOut& JsonOut::String(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    return String(utf8.constData(), static_cast<std::size_t>(utf8.size()));
}

JsonOut& JsonOut::String(const char* utf8, std::size_t length)
{
    static const char kHex[] = "0123456789abcdef";
    Separate();
    m_out += '"';
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        switch (c) {
        case '"': m_out += "\\\""; break;
        case '\\': m_out += "\\\\"; break;
        case '\b': m_out += "\\b"; break;
        case '\f': m_out += "\\f"; break;
        case '\n': m_out += "\\n"; break;
        case '\r': m_out += "\\r"; break;
        case '\t': m_out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                m_out += "\\u00";
                m_out += kHex[c >> 4];
                m_out += kHex[c & 0xf];
            } else {
                m_out += static_cast<char>(c);
            }
        }
    }
    m_out += '"';
    return *this;
}

JsonOut& JsonOut::Int(long long value)
{
    Separate();
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    m_out.append(buffer, end);
    return *this;
}

JsonOut& JsonOut::Number(double value)
{
    if (!std::isfinite(value)) {
        Separate();
        m_out += "null";
        return *this;
    }
    // Whole values within the exact range of a double read best as integers.
    if (value == std::trunc(value) && std::fabs(value) <= 9007199254740992.0)
        return Int(static_cast<long long>(value));
    // Int separates for itself, so this must stay below that return, or a whole value would be
    // separated twice.
    Separate();
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    m_out.append(buffer, end);
    return *this;
}

JsonOut& JsonOut::Bool(bool value)
{
    Separate();
    m_out += value ? "true" : "false";
    return *this;
}
