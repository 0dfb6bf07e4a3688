// The REST endpoints under "/halvo/api/v1/": the route table, the checks
// every endpoint shares (path, method, token) and the error answer.
#include "dev_api_internal.h"

#include <hk_store.h>

#include <vector>

namespace velbrook::devserver {

using namespace api;

namespace {

using Handler = Reply (*)(const Context &, const std::string &);

// One method of a path with its handler. Handlers are plain function pointers, so endpoints that
// need no id are wrapped in captureless lambdas to fit the common signature.
struct Route {
    const char *method;
    Handler handler;
};

// The endpoint of a path; nullptr for an unknown path. *id gets the id segment.
bool matchRoute(const std::vector<std::string> &s, std::vector<Route> *routes, std::string *id)
{
    // Segment counts must match exactly, so a longer path under a known name is unknown rather
    // than a prefix match.
    const size_t n = s.size();
    if (n == 1 && s[0] == "active_app")
        *routes = {{"POST", [](const Context &c, const std::string &) { return activeApp(c); }}};
    else if (n == 1 && s[0] == "packages")
        *routes = {{"DELETE", [](const Context &c, const std::string &) { return deletePackages(c); }}};
    else if (n == 2 && s[0] == "packages")
        *routes = {{"GET", getPackage}};
    else if (n == 3 && s[0] == "packages" && s[2] == "files")
        *routes = {{"GET", packageFiles}};
    else if (n == 3 && s[0] == "packages" && s[2] == "transfer")
        *routes = {{"POST", resetTransfer}};
    else if (n == 2 && s[0] == "files_bunch" && s[1] == "get")
        *routes = {{"POST", [](const Context &c, const std::string &) { return filesBunch(c); }}};
    else if (n == 2 && s[0] == "files")
        *routes = {{"GET", getFile}};
    else if (n == 1 && s[0] == "transfer_error")
        *routes = {{"POST", [](const Context &c, const std::string &) { return transferError(c); }}};
    else
        return false;
    // Reached only for matched paths: packages/ab/files gives "ab". For the other routes the id
    // stays empty.
    if (n >= 2 && (s[0] == "packages" || s[0] == "files"))
        *id = s[1];
    return true;
}

}  // namespace

Reply errorReply(int status, int code, const std::string &msg)
{
    Reply r;
    r.status = status;
    Json j(cJSON_CreateObject());
    if (j) {
        cJSON_AddNumberToObject(j.get(), "errno", code);
        cJSON_AddStringToObject(j.get(), "errmsg", msg.c_str());
        char *text = cJSON_PrintUnformatted(j.get());
        if (text) {
            r.body = text;
            cJSON_free(text);
            return r;
        }
    }
    // Used when cJSON cannot build or print the object. The message is dropped because it would
    // need escaping here; the number needs none.
    r.body = "{\"errno\":" + std::to_string(code) + ",\"errmsg\":\"\"}";
    return r;
}

// The checks run from cheap to costly: path (404), method (405) and token presence (401) are
// settled before the store is locked.
Reply handleApi(Store &store, const ApiRequest &req)
{
    try {
        std::vector<Route> routes;
        std::string id;
        if (!matchRoute(req.segments, &routes, &id))
            return errorReply(404, kErrUnknownPath, "unknown path");
        const Route *route = nullptr;
        for (const Route &r : routes)
            if (req.method == r.method)
                route = &r;
        if (!route)
            return errorReply(405, kErrBadMethod, "method not allowed on this path");
        if (!req.hasToken || req.token.empty())
            return errorReply(401, kErrMissingToken, "x-us-token is missing");
        // Held until the handler has returned, so requests reach the store one at a time, and
        // store.db is tested under the same lock that the handler runs in.
        std::lock_guard<std::mutex> lock(store.mu);
        if (!store.db)
            return errorReply(503, kErrStore, "store is closed");
        char user[256];
        // Three outcomes: negative is a store failure and becomes a 500, positive means no user
        // for this token and becomes a 401, and 0 means user is filled in.
        int found = hks_user_for_token(store.db, req.token.c_str(), user, sizeof user);
        if (found < 0)
            throw StoreFailure{};
        if (found > 0)
            return errorReply(401, kErrWrongToken, "x-us-token is not valid");
        Context c{store.db, req, user};
        return route->handler(c, id);
    } catch (const StoreFailure &) {
        // Handlers can throw StoreFailure from any depth instead of passing codes up. The lock is
        // already released when this answer is built.
        return errorReply(500, kErrStore, "store error");
    } catch (const std::exception &) {
        return errorReply(500, kErrStore, "internal error");
    }
}

}  // namespace velbrook::devserver
