#include "httpd/body_reader.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

#include <climits>
#include <cmath>

namespace {

QJsonDocument Parse(const char* body, int size)
{
    if (body == nullptr || size <= 0)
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
