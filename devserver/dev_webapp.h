// The development web page: a few static files under "/app/" and the two
// calls through which the page learns the users and a user's token.
#ifndef VELBROOK_DEVSERVER_DEV_WEBAPP_H
#define VELBROOK_DEVSERVER_DEV_WEBAPP_H

#include "dev_internal.h"
#include "dev_server.h"

#include <cstddef>
#include <string>

namespace velbrook::devserver {

// One embedded file of the page ("/app/" + name).
struct WebAsset {
    const char *name;
    const char *contentType;
    const unsigned char *data;
    std::size_t size;
};
extern const WebAsset kWebAssets[];
extern const std::size_t kWebAssetCount;

struct WebRequest {
    std::string method;
    std::string path;          // decoded, without the query
    std::string host;          // Host header ("" when absent)
    std::string origin;        // Origin header ("" when absent)
    std::string fetchSite;     // Sec-Fetch-Site header ("" when absent)
    std::string body;
    bool peerLoopback = false; // the peer is 127.0.0.1
    bool https = false;        // of the listener that got the request
    int port = 0;              // the port of that listener
    bool apiHttps = false;     // where the REST API is served, for the page's activation
    int apiPort = 0;
};

// "/app" and everything below it.
bool isWebAppPath(const std::string &path);

// Whether a request may be handed a token: from this machine, naming this
// server in Host, sent by a page of this very server (Origin, and
// Sec-Fetch-Site when the browser sends it).
bool samePageOnLoopback(const WebRequest &req);

Reply handleWebApp(Store &store, const WebRequest &req);

}  // namespace velbrook::devserver

#endif
