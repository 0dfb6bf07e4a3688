// The JSON forms of transfer gates: the gate object of the answers, and
// the gate settings of POST and PUT "tg" bodies.
#ifndef VELBROOK_HTTPD_TG_JSON_H
#define VELBROOK_HTTPD_TG_JSON_H

#include "gates/GateRecords.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <string>

class JsonOut;

// The thirteen members of a gate, as an object.
void WriteTgObject(JsonOut& out, const RealTimeGate& gate);
// {"error": r}, and the gate's members when r is 0.
std::string BuildTgJson(int error, const RealTimeGate& gate);
// {"error": r, "tglist": [gate objects]}
std::string BuildTgListJson(int error, const QList<RealTimeGate>& gates);

// The "tgPath" string of a JSON object body; empty otherwise.
QString ParseTgPath(const char* body, int size);
// The same of a body already read as an object (BodyObject).
QString ParseTgPath(const QJsonObject& body);

// The settings a POST "tg" starts from before its body is read.
TGBase DefaultTgSettings();
// Reads the gate keys the body gives over base; a key missing or of
// another JSON type leaves its member as it is. createTime and the
// started state are never read.
void ReadTgSettings(const QJsonObject& body, TGBase& base);

#endif
