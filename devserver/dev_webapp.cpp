// The development web page and its token hand-out.
#include "dev_webapp.h"

#include <cjson/cJSON.h>
#include <hk_store.h>
#include <sqlite3.h>

#include <memory>

namespace velbrook::devserver {

namespace {

// Answers requests under "/app": embedded page files for GET and HEAD, and two JSON calls for POST
// under "/app/dev/". handleWebApp picks the branch by path, and the JSON branch must pass
// samePageOnLoopback before users or token touches the store. Both calls query SQLite while
// holding store.mu and reply through jsonAnswer. Page files come from a table in memory by exact
// name, so a request path never becomes a file system path.
const char kPagePolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self' https://127.0.0.1:* https://localhost:*; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

// Deletes a whole tree, children included, so a node that was added to a parent must not stay in a
// Json of its own.
struct JsonDeleter {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// Only borrows the tree; the caller still frees it. A null tree and a failed print both end in the
// 500 reply.
Reply jsonAnswer(cJSON *j)
{
    Reply r;
    char *text = j ? cJSON_PrintUnformatted(j) : nullptr;
    if (!text)
        return errorReply(500, kErrStore, "out of memory");
    r.body = text;
    cJSON_free(text);
    // The replies can carry a token, which must not stay in a cache.
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

Reply pageHeaders(Reply r)
{
    // The policy refuses whatever it does not list. Its connect-src admits any port on the
    // loopback names over https, because the REST API may listen on another port than the page.
    r.headers.emplace_back("Content-Security-Policy", kPagePolicy);
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

Reply notFound()
{
    Reply r;
    r.status = 404;
    r.body = "not found\n";
    r.contentType = "text/plain; charset=utf-8";
    return pageHeaders(r);
}

// Lists ids and accounts without the tokens. The lock is held until return, so the rows are read
// and the reply is built under it.
Reply users(Store &store, const WebRequest &req)
{
    Json list(cJSON_CreateArray());
    std::lock_guard<std::mutex> lock(store.mu);
    sqlite3_stmt *st = nullptr;
    if (!store.db || sqlite3_prepare_v2(store.db, "SELECT user_id, account FROM users ORDER BY user_id", -1, &st,
                                        nullptr) != SQLITE_OK)
        return errorReply(503, kErrStore, "the store is not readable");
    int rc;
    // The loop leaves the final code in rc. Anything but SQLITE_DONE means the list is incomplete,
    // and it is then dropped for a 503 instead of being sent short.
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        cJSON *u = cJSON_CreateObject();
        cJSON_AddStringToObject(u, "userId", reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
        cJSON_AddStringToObject(u, "account", reinterpret_cast<const char *>(sqlite3_column_text(st, 1)));
        cJSON_AddItemToArray(list.get(), u);
    }
    // Finalized before rc is examined, so both exits below release the statement.
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE)
        return errorReply(503, kErrStore, "the store is not readable");
    Json top(cJSON_CreateObject());
    cJSON_AddNumberToObject(top.get(), "errno", 0);
    // release() hands the array over to top; if list kept it too, it would be freed twice.
    cJSON_AddItemToObject(top.get(), "users", list.release());
    // The page may be served apart from the REST API (plain HTTP beside an
    // HTTPS API): it activates the client against this address.
    cJSON *api = cJSON_AddObjectToObject(top.get(), "api");
    cJSON_AddStringToObject(api, "protocol", req.apiHttps ? "https" : "http");
    cJSON_AddStringToObject(api, "domain", "127.0.0.1");
    cJSON_AddNumberToObject(api, "port", req.apiPort);
    return jsonAnswer(top.get());
}

Reply token(Store &store, const std::string &body)
{
    // Malformed JSON gives a null tree, which leaves id null, and cJSON_IsString rejects null. Bad
    // syntax, a missing userId and a non-string userId therefore share one 400 reply.
    Json in(cJSON_ParseWithLength(body.data(), body.size()));
    const cJSON *id = in ? cJSON_GetObjectItemCaseSensitive(in.get(), "userId") : nullptr;
    if (!cJSON_IsString(id))
        return errorReply(400, kErrBadRequest, "request body: {\"userId\": string} expected");
    // Lives outside the block so that the lock is gone before the reply is built.
    std::string tokenText;
    {
        std::lock_guard<std::mutex> lock(store.mu);
        sqlite3_stmt *st = nullptr;
        if (!store.db ||
            sqlite3_prepare_v2(store.db, "SELECT token FROM users WHERE user_id = ?", -1, &st, nullptr) != SQLITE_OK)
            return errorReply(503, kErrStore, "the store is not readable");
        sqlite3_bind_text(st, 1, id->valuestring, -1, SQLITE_TRANSIENT);
        // One step is enough: SQLITE_ROW means the user was found, SQLITE_DONE that no row
        // matched, and any other code is a store failure.
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_ROW)
            tokenText = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
        // The column text belongs to the statement and dies here, which is why it was copied into
        // tokenText first.
        sqlite3_finalize(st);
        if (rc == SQLITE_DONE)
            return errorReply(404, kErrWrongToken, "no such user");
        if (rc != SQLITE_ROW)
            return errorReply(503, kErrStore, "the store is not readable");
    }
    Json top(cJSON_CreateObject());
    cJSON_AddNumberToObject(top.get(), "errno", 0);
    cJSON_AddStringToObject(top.get(), "token", tokenText.c_str());
    return jsonAnswer(top.get());
}

}  // namespace

// Comparing five characters, slash included, keeps out lookalikes: "/app/x" matches but "/apple"
// does not.
bool isWebAppPath(const std::string &path)
{
    return path == "/app" || path.compare(0, 5, "/app/") == 0;
}

bool samePageOnLoopback(const WebRequest &req)
{
    if (!req.peerLoopback || req.port <= 0)
        return false;
    const std::string port = ":" + std::to_string(req.port);
    const std::string scheme = req.https ? "https://" : "http://";
    bool named = false;
    // Only these two names count, so a foreign host name that resolves to loopback is refused.
    for (const char *name : {"127.0.0.1", "localhost"}) {
        if (req.host == name + port) {
            named = true;
            break;
        }
    }
    // The page's own origin is the address it was loaded from, which is the
    // address the request names.
    return named && req.origin == scheme + req.host && (req.fetchSite.empty() || req.fetchSite == "same-origin");
}

Reply handleWebApp(Store &store, const WebRequest &req)
{
    if (req.path.compare(0, 9, "/app/dev/") == 0) {
        if (req.method != "POST")
            return errorReply(405, kErrBadMethod, "use POST");
        // Checked before the path is looked at, so a stranger gets 403 for known and unknown calls
        // alike.
        if (!samePageOnLoopback(req))
            return errorReply(403, kErrForbidden, "only this server's own page on this machine may ask");
        if (req.path == "/app/dev/users")
            return users(store, req);
        if (req.path == "/app/dev/token")
            return token(store, req.body);
        return errorReply(404, kErrUnknownPath, "unknown path " + req.path);
    }
    if (req.method != "GET" && req.method != "HEAD")
        return errorReply(405, kErrBadMethod, "use GET");
    // "/app" and "/app/" have no more than five characters and give an empty name, which becomes
    // "login"; "/app/x.js" gives "x.js".
    std::string name = req.path.size() > 5 ? req.path.substr(5) : std::string();
    if (name.empty())
        name = "login";
    for (std::size_t i = 0; i < kWebAssetCount; ++i) {
        if (name == kWebAssets[i].name) {
            Reply r;
            r.body.assign(reinterpret_cast<const char *>(kWebAssets[i].data), kWebAssets[i].size);
            r.contentType = std::string(kWebAssets[i].contentType) + "; charset=utf-8";
            return pageHeaders(r);
        }
    }
    return notFound();
}

}  // namespace velbrook::devserver
