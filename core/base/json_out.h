// A compact JSON writer for the local API's answers and the gates' overlay
// requests: no spaces or line breaks, UTF-8, members in the order written.
// Faster than building QJsonObjects for the large task lists of the
// keep-alive answer.
#ifndef VELBROOK_CORE_JSON_OUT_H
#define VELBROOK_CORE_JSON_OUT_H

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

class JsonOut {
public:
    JsonOut() { m_out.reserve(256); }

    JsonOut& BeginObject();
    JsonOut& EndObject();
    JsonOut& BeginArray();
    JsonOut& EndArray();
    // The next value belongs to this member name (a literal without
    // characters that need escaping).
    JsonOut& Key(const char* name);

    JsonOut& String(const QString& text);
    JsonOut& String(const char* utf8, std::size_t length);
    JsonOut& Int(long long value);
    JsonOut& UInt(unsigned long long value);
    // A float or double: whole values without fraction, others in their
    // shortest exact form; not-a-number and infinities as null.
    JsonOut& Number(double value);
    JsonOut& Bool(bool value);
    // A value already written as JSON elsewhere, inserted as it stands.
    JsonOut& Raw(const std::string& json);

    template <typename T>
    JsonOut& Member(const char* name, const T& value)
    {
        Key(name);
        return Value(value);
    }

    const std::string& Text() const { return m_out; }
    std::string Take() { return std::move(m_out); }
    void Reserve(std::size_t bytes) { m_out.reserve(bytes); }

private:
    JsonOut& Value(const QString& v) { return String(v); }
    JsonOut& Value(int v) { return Int(v); }
    JsonOut& Value(long long v) { return Int(v); }
    JsonOut& Value(long v) { return Int(v); }
    JsonOut& Value(unsigned long v) { return Int(static_cast<long long>(v)); }
    JsonOut& Value(unsigned long long v) { return Int(static_cast<long long>(v)); }
    JsonOut& Value(float v) { return Number(static_cast<double>(v)); }
    JsonOut& Value(double v) { return Number(v); }
    JsonOut& Value(bool v) { return Bool(v); }

    void Separate();

    std::string m_out;
    // Per open container: whether a value was written in it yet.
    std::vector<char> m_hasValue;
    bool m_afterKey = false;
};

#endif
