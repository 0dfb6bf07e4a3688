/*
 * Turns gate records into JSON answers, and lays the keys of a request body over a set of gate
 * settings. Both answer builders send a gate through the same member writer, so it looks alike on
 * its own and in a list. Reading works as an overlay: the caller first fills a TGBase, for a new
 * gate from DefaultTgSettings, and ReadTgSettings then replaces what the body gives.
 */
#include "httpd/tg_json.h"

#include "core/base/json_out.h"
#include "httpd/body_reader.h"
#include "httpd/task_json.h"

#include <QJsonValue>

namespace {

// A 32-bit number of the body cut to its low 8 bits (258 gives 2).
template <typename Byte>
void ReadByte(const QJsonObject& body, const char* key, Byte& target)
{
    // The mask is applied to the unsigned value, so a negative number wraps too: -1 becomes 0xFF.
    if (const std::optional<int> v = ReadIntIfGiven(body, key))
        target = static_cast<Byte>(static_cast<quint8>(static_cast<unsigned>(*v) & 0xFFu));
}

// The present value of target is passed as the fallback, which is how a key that is not given
// leaves the member unchanged.
void ReadText(const QJsonObject& body, const char* key, QString& target)
{
    target = ReadString(body, key, target);
}

// Writes no braces: the caller must have an object open. This lets BuildTgJson place the members
// right after "error".
void WriteTgMembers(JsonOut& out, const RealTimeGate& gate)
{
    out.Member("tgPath", gate.tgPath)
        .Member("tgName", gate.tgName)
        .Member("createTime", static_cast<long long>(gate.createTime))
        .Key("pkgSize")
        .UInt(gate.pkgSize)
        .Member("notes", gate.notes)
        .Member("projectID", gate.projectID)
        .Member("ownerID", gate.ownerID)
        .Key("receiverIDs")
        .BeginArray();
    for (const QString& r : gate.receiverIDs)
        out.String(r);
    // The quint8 step keeps isShowHiddenFile between 0 and 255, where a signed -1 would otherwise
    // go out as -1.
    out.EndArray()
        .Key("fileSortType")
        .UInt(static_cast<quint32>(gate.fileSortType))
        .Member("depth", static_cast<int>(gate.depth))
        .Member("isShowHiddenFile", static_cast<int>(static_cast<quint8>(gate.isShowHiddenFile)))
        .Member("uploadedOption", static_cast<int>(gate.uploadedOption))
        .Member("enable", static_cast<int>(gate.enable));
}

}  // namespace

void WriteTgObject(JsonOut& out, const RealTimeGate& gate)
{
    out.BeginObject();
    WriteTgMembers(out, gate);
    out.EndObject();
}

std::string BuildTgJson(int error, const RealTimeGate& gate)
{
    JsonOut out;
    out.BeginObject().Member("error", error);
    if (error == 0)
        WriteTgMembers(out, gate);
    out.EndObject();
    return out.Take();
}

std::string BuildTgListJson(int error, const QList<RealTimeGate>& gates)
{
    JsonOut out;
    out.BeginObject().Member("error", error).Key("tglist").BeginArray();
    // On an error the array is still written, but empty: {"error":5,"tglist":[]}.
    if (error == 0) {
        for (const RealTimeGate& g : gates)
            WriteTgObject(out, g);
    }
    out.EndArray().EndObject();
    return out.Take();
}

QString ParseTgPath(const char* body, int size)
{
    return ParseTgPath(BodyObject(body, size));
}

QString ParseTgPath(const QJsonObject& body)
{
    return ReadString(body, "tgPath");
}

TGBase DefaultTgSettings()
{
    TGBase base;
    // 500 * 1024 * 1024.
    base.pkgSize = 524288000ULL;
    base.notes = QStringLiteral("automatic upload");
    base.depth = 3;
    return base;
}

void ReadTgSettings(const QJsonObject& body, TGBase& base)
{
    ReadText(body, "tgPath", base.tgPath);
    ReadText(body, "tgName", base.tgName);
    if (const std::optional<std::uint64_t> size = ReadUInt64IfGiven(body, "pkgSize"))
        base.pkgSize = *size;
    ReadText(body, "notes", base.notes);
    ReadText(body, "projectID", base.projectID);
    ReadText(body, "ownerID", base.ownerID);
    // Only an array replaces the receivers; [] clears them.
    if (body.value(QLatin1String("receiverIDs")).isArray())
        base.receiverIDs = ReadStringList(body, "receiverIDs");
    if (const std::optional<int> v = ReadIntIfGiven(body, "fileSortType"))
        base.fileSortType = *v;
    if (const std::optional<int> v = ReadIntIfGiven(body, "depth"))
        base.depth = *v;
    ReadByte(body, "isShowHiddenFile", base.isShowHiddenFile);
    ReadByte(body, "uploadedOption", base.uploadedOption);
}
