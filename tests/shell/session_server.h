// The server side of a session for shell tests: the development server
// with one user ("u1", token "tok-1") on a store of its own, which the
// transfer stand-in reaches through HALVOKIT_STORE while this lives; and
// the page's activation through the local API.
#ifndef VELBROOK_TESTS_SHELL_SESSION_SERVER_H
#define VELBROOK_TESTS_SHELL_SESSION_SERVER_H

#include "../httpd/api_test_support.h"

#include <QJsonObject>
#include <QTemporaryDir>

#include <memory>

class SessionServer {
public:
    SessionServer();
    ~SessionServer();
    SessionServer(const SessionServer&) = delete;
    SessionServer& operator=(const SessionServer&) = delete;

    // Starts the server with its user; false when it could not.
    bool Start();

    // Activates the user's session as the page does; the answer's error,
    // and the access key is kept in page for later calls.
    int Activate(ApiClient& page, int browserType = 10, int force = 0);

private:
    QTemporaryDir m_store;
    std::unique_ptr<velbrook::devserver::DevServer> m_server;
};

#endif
