/*
 * Runs the development server on a temporary store and activates its user over HTTP. Start has to
 * succeed before Activate, which asks the server for its port.
 */
#include "session_server.h"

SessionServer::SessionServer()
{
    qputenv("HALVOKIT_STORE", m_store.path().toUtf8());
}

SessionServer::~SessionServer()
{
    // The server goes first, while its store folder still exists; members are destroyed after this
    // body.
    m_server.reset();
    qunsetenv("HALVOKIT_STORE");
}

bool SessionServer::Start()
{
    if (!m_store.isValid())
        return false;
    velbrook::devserver::Options o;
    o.storeRoot = m_store.path().toStdString();
    m_server.reset(new velbrook::devserver::DevServer(o));
    return m_server->start() && m_server->addUser("u1", "alice", "tok-1");
}

int SessionServer::Activate(ApiClient& page, int browserType, int force)
{
    const QJsonObject body{{"protocol", "http"}, {"domain", "127.0.0.1"},
                           {"port", m_server->port()}, {"token", "tok-1"},
                           {"isForce", force}, {"browserType", browserType}};
    const QJsonObject answer = page.Post(Api("active"), Json(body)).json();
    page.key = answer.value("activeKey").toString().toStdString();
    // An answer without a numeric error counts as -1, not as success.
    return answer.value("error").toInt(-1);
}
