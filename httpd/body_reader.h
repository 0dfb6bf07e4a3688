// Reading request bodies and query arguments: a key counts only when it is
// present with the JSON type a route names; otherwise its default stands.
#ifndef VELBROOK_HTTPD_BODY_READER_H
#define VELBROOK_HTTPD_BODY_READER_H

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

// The body as a JSON object; empty when it is empty, does not parse or is
// not an object.
QJsonObject BodyObject(const char* body, int size);
// The body as a JSON array; empty otherwise.
QJsonArray BodyArray(const char* body, int size);

QString ReadString(const QJsonObject& o, const char* key, const QString& fallback = QString());
// A JSON number: its value when whole and within the int range, else 0;
// fallback when absent or not a number.
int ReadInt(const QJsonObject& o, const char* key, int fallback = 0);
std::optional<int> ReadIntIfGiven(const QJsonObject& o, const char* key);
// A JSON number truncated toward zero to a signed 64-bit value; nothing
// when absent, not a number or outside the signed 64-bit range.
std::optional<std::int64_t> ReadInt64IfGiven(const QJsonObject& o, const char* key);
// A JSON number truncated toward zero to an unsigned 64-bit value, a
// negative one counting as 0 and one beyond the range as the largest
// value; nothing when absent or not a number.
std::optional<std::uint64_t> ReadUInt64IfGiven(const QJsonObject& o, const char* key);
std::optional<bool> ReadBoolIfGiven(const QJsonObject& o, const char* key);
// The strings of a JSON array (other elements skipped); empty otherwise.
QList<QString> ReadStringList(const QJsonObject& o, const char* key);

// A move "operation" text: "up" 0, "down" 1, "begin" 2, "end" 3, compared
// exactly; anything else (missing too) 0.
int MoveOperation(const QString& text);

// How a number in a body reads as an int: whole and within range, else 0.
int JsonNumberToInt(double value);

// Whether an id from a request can be handed to the core: ids name files
// and folders there, so "/", "\\", NUL, "." and ".." are never ids. Empty
// is allowed (the core answers it).
bool IsSafeId(const QString& id);
bool AllSafeIds(const QList<QString>& ids);

#endif
