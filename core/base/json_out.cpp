#include "core/base/json_out.h"

#include <charconv>
#include <cmath>

void JsonOut::Separate()
{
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
    m_out += name;
    m_out += "\":";
    m_afterKey = true;
    return *this;
}

namespace {

const char kHex[] = "0123456789abcdef";

// One byte of UTF-8 text at p, escaped where JSON asks for it (at most six
// bytes); the end of what was written.
inline char* PutByte(char* p, unsigned char c)
{
    switch (c) {
    case '"': *p++ = '\\'; *p++ = '"'; return p;
    case '\\': *p++ = '\\'; *p++ = '\\'; return p;
    case '\b': *p++ = '\\'; *p++ = 'b'; return p;
    case '\f': *p++ = '\\'; *p++ = 'f'; return p;
    case '\n': *p++ = '\\'; *p++ = 'n'; return p;
    case '\r': *p++ = '\\'; *p++ = 'r'; return p;
    case '\t': *p++ = '\\'; *p++ = 't'; return p;
    default:
        if (c < 0x20 || c == 0x7f) {
            *p++ = '\\';
            *p++ = 'u';
            *p++ = '0';
            *p++ = '0';
            *p++ = kHex[c >> 4];
            *p++ = kHex[c & 0xf];
        } else {
            *p++ = static_cast<char>(c);
        }
        return p;
    }
}

}  // namespace

// Room for the quoted text is made once and filled through a pointer; a
// Qt string is encoded straight from UTF-16 without a temporary UTF-8 copy
// (the keep-alive answer writes thousands of strings). Text with surrogates
// takes Qt's own conversion, which also decides what an unpaired one
// becomes.
JsonOut& JsonOut::String(const QString& text)
{
    const QChar* q = text.constData();
    const std::size_t n = static_cast<std::size_t>(text.size());
    for (std::size_t i = 0; i < n; ++i)
        if (q[i].isSurrogate()) {
            const QByteArray utf8 = text.toUtf8();
            return String(utf8.constData(), static_cast<std::size_t>(utf8.size()));
        }
    Separate();
    const std::size_t at = m_out.size();
    m_out.resize(at + 2 + 6 * n);  // an escape is the longest form of a unit
    char* const start = &m_out[at];
    char* p = start;
    *p++ = '"';
    for (std::size_t i = 0; i < n; ++i) {
        const ushort c = q[i].unicode();
        if (c < 0x80) {
            p = PutByte(p, static_cast<unsigned char>(c));
        } else if (c < 0x800) {
            *p++ = static_cast<char>(0xc0 | (c >> 6));
            *p++ = static_cast<char>(0x80 | (c & 0x3f));
        } else {
            *p++ = static_cast<char>(0xe0 | (c >> 12));
            *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            *p++ = static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    *p++ = '"';
    m_out.resize(at + static_cast<std::size_t>(p - start));
    return *this;
}

JsonOut& JsonOut::String(const char* utf8, std::size_t length)
{
    Separate();
    const std::size_t at = m_out.size();
    m_out.resize(at + 2 + 6 * length);
    char* const start = &m_out[at];
    char* p = start;
    *p++ = '"';
    for (std::size_t i = 0; i < length; ++i)
        p = PutByte(p, static_cast<unsigned char>(utf8[i]));
    *p++ = '"';
    m_out.resize(at + static_cast<std::size_t>(p - start));
    return *this;
}

JsonOut& JsonOut::Raw(const std::string& json)
{
    Separate();
    m_out += json;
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

JsonOut& JsonOut::UInt(unsigned long long value)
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
