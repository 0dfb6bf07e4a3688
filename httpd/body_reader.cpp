#include "httpd/body_reader.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QSet>

#include <cjson/cJSON.h>

#include <climits>
#include <cmath>
#include <limits>

namespace {

// Whether a member of some object replaces an earlier member of the same
// name whose value is an object or an array. Qt's JSON parser loses the
// memory of the replaced value, so a page could grow the process without
// bound with such bodies; they are read as bodies that do not parse.
bool ReplacesAContainer(const cJSON* item)
{
    for (const cJSON* c = item->child; c != nullptr; c = c->next) {
        if (ReplacesAContainer(c))
            return true;
    }
    if (!cJSON_IsObject(item))
        return false;
    // Names as Qt compares them: decoded, invalid UTF-8 replaced.
    QSet<QString> containers;
    for (const cJSON* c = item->child; c != nullptr; c = c->next) {
        const QString name = QString::fromUtf8(c->string ? c->string : "");
        if (containers.contains(name))
            return true;
        if (cJSON_IsObject(c) || cJSON_IsArray(c))
            containers.insert(name);
    }
    return false;
}

// The same document as Qt would parse it, checked first: false for a body
// that does not parse, nests too deeply or replaces a container.
bool SafeToParse(const char* body, int size)
{
    cJSON* root = cJSON_ParseWithLength(body, static_cast<std::size_t>(size));
    if (root == nullptr)
        return false;
    const bool safe = !ReplacesAContainer(root);
    cJSON_Delete(root);
    return safe;
}

QJsonDocument Parse(const char* body, int size)
{
    if (body == nullptr || size <= 0 || !SafeToParse(body, size))
        return QJsonDocument();
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromRawData(body, size), &error);
    if (error.error != QJsonParseError::NoError)
        return QJsonDocument();
    return doc;
}

}  // namespace

QJsonObject BodyObject(const char* body, int size)
{
    const QJsonDocument doc = Parse(body, size);
    return doc.isObject() ? doc.object() : QJsonObject();
}

QJsonArray BodyArray(const char* body, int size)
{
    const QJsonDocument doc = Parse(body, size);
    return doc.isArray() ? doc.array() : QJsonArray();
}

int JsonNumberToInt(double value)
{
    if (!std::isfinite(value) || value != std::trunc(value) || value < double(INT_MIN) ||
        value > double(INT_MAX))
        return 0;
    return static_cast<int>(value);
}

QString ReadString(const QJsonObject& o, const char* key, const QString& fallback)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : fallback;
}

int ReadInt(const QJsonObject& o, const char* key, int fallback)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isDouble() ? JsonNumberToInt(v.toDouble()) : fallback;
}

std::optional<int> ReadIntIfGiven(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isDouble())
        return std::nullopt;
    return JsonNumberToInt(v.toDouble());
}

std::optional<std::int64_t> ReadInt64IfGiven(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isDouble())
        return std::nullopt;
    const double d = std::trunc(v.toDouble());
    // 2^63 itself is already out of range.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return std::nullopt;
    return static_cast<std::int64_t>(d);
}

std::optional<std::uint64_t> ReadUInt64IfGiven(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isDouble())
        return std::nullopt;
    const double d = std::trunc(v.toDouble());
    if (!(d > 0))
        return std::uint64_t(0);
    // 2^64 itself is already out of range.
    if (d >= 18446744073709551616.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
}

std::optional<bool> ReadBoolIfGiven(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isBool())
        return std::nullopt;
    return v.toBool();
}

QList<QString> ReadStringList(const QJsonObject& o, const char* key)
{
    QList<QString> out;
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isArray())
        return out;
    const QJsonArray array = v.toArray();
    for (const QJsonValue& e : array) {
        if (e.isString())
            out.append(e.toString());
    }
    return out;
}

int MoveOperation(const QString& text)
{
    if (text == QLatin1String("down"))
        return 1;
    if (text == QLatin1String("begin"))
        return 2;
    if (text == QLatin1String("end"))
        return 3;
    return 0;
}

bool IsSafeId(const QString& id)
{
    if (id == QLatin1String(".") || id == QLatin1String(".."))
        return false;
    for (const QChar c : id) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20)
            return false;
    }
    return true;
}

bool AllSafeIds(const QList<QString>& ids)
{
    for (const QString& id : ids) {
        if (!IsSafeId(id))
            return false;
    }
    return true;
}
