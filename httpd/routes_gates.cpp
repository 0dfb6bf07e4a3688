// Transfer-gate routes: list, read, create, change, delete, order, start
// and stop the gates of the session's user through HalvoPortal. They take
// the gate thread's mutex, which a session change holds for its whole
// build or teardown, so they run on handler threads.
#include "gates/HalvoPortal.h"
#include "httpd/body_reader.h"
#include "httpd/httpd_internal.h"
#include "httpd/routes.h"
#include "httpd/tg_json.h"

namespace {

// No gate manager in this client.
constexpr int kNoPortal = 17;

// The frame of every gate route: no activation gate; without a portal the
// route answers 17.
template <typename Work>
int RunGateRoute(connection_info_struct* con_info, Work&& work)
{
    return RunFrame(con_info, kFrameKey, [con_info, &work](BusyPlace&) {
        HalvoPortal* portal = g_pHalvoPortal;
        if (portal == nullptr)
            return BuildErrorJson(kNoPortal);
        return work(*portal, con_info);
    });
}

QJsonObject Body(const connection_info_struct* con_info)
{
    return BodyObject(con_info->request_body, con_info->body_size);
}

QString TgPath(const connection_info_struct* con_info)
{
    return ParseTgPath(con_info->request_body, con_info->body_size);
}

}  // namespace

int HandleGetTgList(connection_info_struct* con_info)
{
    return RunGateRoute(con_info, [](HalvoPortal& portal, connection_info_struct*) {
        QList<RealTimeGate> gates;
        const int r = portal.GetTransGateList(gates);
        return BuildTgListJson(r, gates);
    });
}

int HandleGetTg(connection_info_struct* con_info)
{
    return RunGateRoute(con_info, [](HalvoPortal& portal, connection_info_struct* c) {
        const QString path = QueryArgs(c->connection).value(QStringLiteral("tgPath"));
        RealTimeGate gate;
        const int r = portal.GetTransGate(path, gate);
        return BuildTgJson(r, gate);
    });
}

int HandleNewTg(connection_info_struct* con_info)
{
    return RunGateRoute(con_info, [](HalvoPortal& portal, connection_info_struct* c) {
        const QJsonObject body = Body(c);
        TGBase base = DefaultTgSettings();
        ReadTgSettings(body, base);
        const int start = ReadInt(body, "start", 0);
        RealTimeGate gate;
        const int r = portal.CreateTransGate(base, start, gate);
        return BuildTgJson(r, gate);
    });
}

int HandleUpdateTgInfo(connection_info_struct* con_info)
{
    return RunGateRoute(con_info, [](HalvoPortal& portal, connection_info_struct* c) {
        // The body is read once, for its path and for its settings.
        const QJsonObject body = Body(c);
        const QString path = ParseTgPath(body);
        // What the body does not give keeps the gate's current value (empty
        // when there is no such gate: the update then refuses).
        RealTimeGate current;
        portal.GetTransGate(path, current);
        TGBase settings = current;
        settings.tgPath = path;
        settings.createTime = 0;
        ReadTgSettings(body, settings);
        return BuildErrorJson(portal.UpdateTransGate(path, settings));
    });
}

int HandleDeleteTg(connection_info_struct* con_info)
{
    return RunGateRoute(con_info, [](HalvoPortal& portal, connection_info_struct* c) {
        return BuildErrorJson(portal.DeleteTransGate(TgPath(c)));
    });
}

int HandleMoveTg(connection_info_struct* con_info)
{
    return RunGateRoute(con_info, [](HalvoPortal& portal, connection_info_struct* c) {
        const QJsonObject body = Body(c);
        return BuildErrorJson(
            portal.MoveTransGate(ReadString(body, "tgPath"), MoveOperation(ReadString(body, "operation"))));
    });
}

int HandleSetTgIndex(connection_info_struct* con_info)
{
    return RunGateRoute(con_info, [](HalvoPortal& portal, connection_info_struct* c) {
        const QJsonObject body = Body(c);
        return BuildErrorJson(portal.SetTransGateIndex(ReadString(body, "tgPath"), ReadInt(body, "index", 0)));
    });
}

int HandleStartTg(connection_info_struct* con_info)
{
    return RunGateRoute(con_info, [](HalvoPortal& portal, connection_info_struct* c) {
        return BuildErrorJson(portal.StartTransGate(TgPath(c)));
    });
}

int HandleStopTg(connection_info_struct* con_info)
{
    return RunGateRoute(con_info, [](HalvoPortal& portal, connection_info_struct* c) {
        return BuildErrorJson(portal.StopTransGate(TgPath(c)));
    });
}
