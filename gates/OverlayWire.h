// The bytes of an overlay request and the reading of the companion's
// answer.
#pragma once

#include <QByteArray>
#include <QString>

#include <string>

// Compact JSON with the keys in this order, UTF-8, no terminating zero:
// {"msgID":<msgId>,"path":"<path>","type":<type>}, written by the local
// API's JSON writer. The path is written as given (the caller puts "  " for
// an empty one); quote, backslash and control characters (DEL too) are
// escaped, everything else is plain UTF-8.
QByteArray OverlayRequestJson(quint32 msgId, const QString& path, quint32 type);

// The answer bytes read as C's atoi does: leading blanks, an optional
// sign, then digits up to the first non-digit; no digits read as 0. Out of
// range values are clamped to the int range instead of being undefined.
int ParseReplyNumber(const std::string& bytes);
