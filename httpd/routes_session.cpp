// Session routes: the client's identity, activation, keep-alive, close.
#include "core/halvo_core.h"
#include "core/base/json_out.h"
#include "httpd/body_reader.h"
#include "httpd/httpd_internal.h"
#include "httpd/routes.h"

int HandleGetAppInfo(connection_info_struct* con_info)
{
    // No frame flags: this route asks for neither the key nor the activation gate, unlike the
    // other routes of the session.
    return RunFrame(con_info, 0, [](BusyPlace&) {
        QString appVersion;
        QString kitVersion;
        QString engineVersion;
        const int appType = g_pHalvoCore->GetAppType();
        const int error = g_pHalvoCore->GetAppVersion(appVersion, kitVersion, engineVersion);
        return BuildAppInfoJson(error, appType, appVersion, kitVersion, engineVersion);
    });
}

int HandleActive(connection_info_struct* con_info)
{
    // The key flag is left out because the activeKey is handed out by this very answer. The
    // activation gate is the first test against a second activation.
    return RunFrame(con_info, kFrameActivationGate, [con_info](BusyPlace&) {
        const QJsonObject body = BodyObject(con_info->request_body, con_info->body_size);
        // Only the exact text "https" gives 1; "HTTPS", "http" and a missing protocol all give 0.
        // The same flag later builds the server's origin.
        const int https = ReadString(body, "protocol") == QLatin1String("https") ? 1 : 0;
        const QString domain = ReadString(body, "domain");
        const int port = ReadInt(body, "port", 0);
        const QString token = ReadString(body, "token");
        const int force = ReadInt(body, "isForce", 0);
        const int browserType = ReadInt(body, "browserType", 10);
        // The second test, a test-and-set: one activation at a time.
        if (StartActivating() != 0)
            return BuildErrorJson(kHttpdActivating);
        // From here the activation mark is held. A return added before FinishActivating would
        // leave it set, and later requests would get kHttpdActivating. The refusal above must not
        // clear it, as the mark then belongs to another request.
        QString appVersion;
        QString activeKey;
        int taskNumber = 0;
        const int error = g_pHalvoCore->ActiveApp(https, domain, port, token, force, browserType,
                                                  appVersion, activeKey, taskNumber);
        // The page of the session's server may call while it is active.
        if (error == 0)
            ApiOrigins().SetSessionServer(OriginOfServer(https != 0, domain, port));
        // The mark is cleared after the origin is stored, so the next activation cannot slip in
        // between and have its origin overwritten by this one. A failed activation leaves the
        // stored origin alone.
        FinishActivating();
        JsonOut out;
        out.BeginObject()
            .Member("error", error)
            .Member("appVersion", appVersion)
            .Member("activeKey", activeKey)
            .Member("taskNumber", taskNumber)
            .EndObject();
        return out.Take();
    });
}

int HandleCloseActive(connection_info_struct* con_info)
{
    // Answers with the core's result alone; the request's body and arguments are not read.
    return RunFrame(con_info, kFrameKey,
                    [](BusyPlace&) { return BuildErrorJson(g_pHalvoCore->CloseActiveApp(0)); });
}

int HandleKeepAlive(connection_info_struct* con_info)
{
    return RunFrame(con_info, kFrameKey, [](BusyPlace&) {
        QList<PackageEvent> packageEvents;
        QList<TaskEvent> taskEvents;
        QList<RealTimeTask> tasks;
        // One call fills all three lists, so the events and the tasks of an answer come from the
        // same poll. The lists are passed on even when error is not 0.
        const int error = g_pHalvoCore->KeepAlive(packageEvents, taskEvents, tasks);
        return BuildKeepAliveJson(error, packageEvents, taskEvents, tasks);
    });
}
