// Local file routes: native choosers, dropped items, file counts and file
// manager windows.
#include "core/file_choice.h"
#include "core/halvo_core.h"
#include "core/base/json_out.h"
#include "httpd/body_reader.h"
#include "httpd/httpd_internal.h"
#include "httpd/routes.h"

#include <QJsonValue>

#include <cmath>

namespace {

// Writes one member into an object that the caller has already opened. An empty list still gives
// the key with [], so a reader finds an array there in either case.
void WriteStrings(JsonOut& out, const char* key, const QList<QString>& list)
{
    out.Key(key).BeginArray();
    for (const QString& s : list)
        out.String(s);
    out.EndArray();
}

// How a "folders" element reads as text.
QString ElementText(const QJsonValue& v)
{
    if (v.isString())
        return v.toString();
    if (v.isBool())
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    // The shortest text that reads back as the same double: 5 gives "5" and 0.5 gives "0.5", with
    // no padding digits.
    if (v.isDouble())
        return QString::number(v.toDouble(), 'g', QLocale::FloatingPointShortest);
    // Null, arrays and objects end here as an empty text. The caller still appends it, so ["a",
    // null, 5] becomes three entries: "a", "" and "5".
    return QString();
}

}  // namespace

int HandleChooseFiles(connection_info_struct* con_info)
{
    return RunFrame(con_info, kFrameKey, [](BusyPlace&) {
        QList<QString> files;
        const int error = g_pHalvoCore->ChooseLocalFiles(files);
        JsonOut out;
        out.BeginObject().Member("error", error);
        // Whatever the core left in the list is dropped on an error, so selectedFiles can hold
        // names only beside error 0.
        WriteStrings(out, "selectedFiles", error == 0 ? files : QList<QString>());
        out.EndObject();
        return out.Take();
    });
}

int HandleChooseFolder(connection_info_struct* con_info)
{
    return RunFrame(con_info, kFrameKey, [](BusyPlace&) {
        QString folder;
        const int error = g_pHalvoCore->ChooseLocalFolder(folder);
        JsonOut out;
        // The same rule as for chosen files: with an error the member is still written, but as an
        // empty text.
        out.BeginObject()
            .Member("error", error)
            .Member("selectedFolder", error == 0 ? folder : QString())
            .EndObject();
        return out.Take();
    });
}

int HandleDropFiles(connection_info_struct* con_info)
{
    return RunFrame(con_info, kFrameKey, [con_info](BusyPlace&) {
        QList<FileAttr> items;
        const QJsonArray array = BodyArray(con_info->request_body, con_info->body_size);
        for (const QJsonValue& element : array) {
            // An element that is not an object is skipped without an error, so the core may get
            // fewer items than the array has.
            if (!element.isObject())
                continue;
            const QJsonObject o = element.toObject();
            FileAttr item;
            item.fileName = ReadString(o, "fileName");
            const QJsonValue time = o.value(QLatin1String("lastModifiedTime"));
            if (time.isDouble()) {
                // The fraction is cut towards zero: 1700000000123.7 becomes 1700000000123. The
                // range test must stay ahead of the cast, because converting a double that does
                // not fit into qint64 is undefined in C++. The bound 9.2e18 lies just under the
                // limit of about 9.223e18, and isfinite also keeps out infinity.
                const double t = std::trunc(time.toDouble());
                // Beyond the 64-bit range no file can have that time.
                if (std::isfinite(t) && std::fabs(t) < 9.2e18)
                    item.lastModifiedTime = static_cast<qint64>(t);
            }
            // The item goes in even without a usable time; lastModifiedTime then keeps the value a
            // new FileAttr starts with.
            items.append(item);
        }
        QList<QString> files;
        QList<QString> folders;
        const int error = g_pHalvoCore->DragLocalFiles(items, files, folders);
        JsonOut out;
        out.BeginObject().Member("error", error);
        // Unlike the choosers, this route writes both lists as the core left them, also when error
        // is not 0.
        WriteStrings(out, "draggedFiles", files);
        WriteStrings(out, "draggedFolders", folders);
        out.EndObject();
        return out.Take();
    });
}

int HandleGetFileNumber(connection_info_struct* con_info)
{
    return RunFrame(con_info, kFrameKey | kFrameActivationGate, [con_info](BusyPlace&) {
        const QJsonObject body = BodyObject(con_info->request_body, con_info->body_size);
        QList<QString> folders;
        const QJsonValue v = body.value(QLatin1String("folders"));
        // A missing "folders", or one that is not an array, leaves the list empty, and the core is
        // still asked with it.
        if (v.isArray()) {
            const QJsonArray array = v.toArray();
            for (const QJsonValue& e : array)
                folders.append(ElementText(e));
        }
        int count = 0;
        g_pHalvoCore->GetFileNumber(folders, count);
        JsonOut out;
        out.BeginObject().Member("number", count).EndObject();
        return out.Take();
    });
}

int HandleOpenDownloadLocation(connection_info_struct* con_info)
{
    return RunFrame(con_info, kFrameKey,
                    [](BusyPlace&) { return BuildErrorJson(g_pHalvoCore->OpenDownloadDir()); });
}

int HandleOpenFileLocation(connection_info_struct* con_info)
{
    return RunFrame(con_info, kFrameKey, [con_info](BusyPlace&) {
        const QMap<QString, QString> args = QueryArgs(con_info->connection);
        const QString taskType = args.value(QStringLiteral("taskType"));
        const QString fileId = args.value(QStringLiteral("fileId"));
        // Stays 0 for a task type other than the two below: nothing is opened, and the id is not
        // even tested.
        int result = 0;
        if (taskType == QLatin1String("download") || taskType == QLatin1String("upload")) {
            if (!IsSafeId(fileId))
                result = kHttpdBadId;
            else if (taskType == QLatin1String("download"))
                result = g_pHalvoCore->OpenDownloadFileLocation(fileId);
            else
                result = g_pHalvoCore->OpenUploadFileLocation(fileId);
        }
        return BuildErrorJson(result);
    });
}

int HandleOpenLogLocation(connection_info_struct* con_info)
{
    return RunFrame(con_info, kFrameKey,
                    [](BusyPlace&) { return BuildErrorJson(g_pHalvoCore->OpenLogFileLocation()); });
}
