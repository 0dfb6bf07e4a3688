// The page on the listeners: "/app/" on either one, handed the connection's
// facts it checks; the page listener, plain HTTP, answers nothing else.
#include "dev_server_impl.h"
#include "dev_webapp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace velbrook::devserver {

bool DevServer::Impl::pageAnswer(MHD_Connection *conn, const LoggedRequest &req, const std::string &path,
                                 const Request &r, Reply *reply)
{
    const Listener &at = *r.listener;
    if (!r.tooLarge && isWebAppPath(path)) {
        WebRequest web;
        web.method = req.method;
        web.path = path;
        web.host = req.header("Host");
        web.origin = req.header("Origin");
        web.fetchSite = req.header("Sec-Fetch-Site");
        web.body = req.body;
        web.https = opt.https && !at.pageOnly;
        web.port = at.port;
        web.apiHttps = opt.https;
        web.apiPort = apiListener.port;
        const MHD_ConnectionInfo *info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        if (info && info->client_addr && info->client_addr->sa_family == AF_INET) {
            const auto *in = reinterpret_cast<const sockaddr_in *>(info->client_addr);
            web.peerLoopback = in->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
        }
        *reply = handleWebApp(store, web);
        return true;
    }
    if (at.pageOnly) {
        // The page's listener is plain HTTP: the REST API is not served there.
        *reply = errorReply(404, kErrUnknownPath, "this port serves the page only");
        return true;
    }
    return false;
}

}  // namespace velbrook::devserver
