// A REST request taken apart for the endpoints: the decoded path segments
// after "/halvo/api/v1/", the decoded query and the user's token.
#include "dev_internal.h"
#include "dev_server.h"

namespace velbrook::devserver {

namespace {

// Turns a logged request into an ApiRequest and passes it to handleApi, or answers at once with
// 413, 404 or 400 when the body was too large, the path lacks this prefix or an escape is
// malformed. Path and query are cut at their separators first and percent-decoded piece by piece
// afterwards. The ApiRequest only points to the body in req, so req must stay alive during the
// call.
const char kApiPrefix[] = "/halvo/api/v1/";

}  // namespace

Reply handleApiRequest(Store &store, const LoggedRequest &req, const std::string &path, bool tooLarge,
                       std::size_t maxBodyBytes)
{
    if (tooLarge)
        return errorReply(413, kErrBodyTooLarge,
                          "request body is larger than " + std::to_string(maxBodyBytes) + " bytes");
    std::string raw = req.path();
    if (raw.compare(0, sizeof kApiPrefix - 1, kApiPrefix) != 0)
        return errorReply(404, kErrUnknownPath, "unknown path " + path);
    ApiRequest api;
    api.method = req.method;
    api.body = &req.body;
    std::size_t i = sizeof kApiPrefix - 1;
    // Splitting before decoding keeps an escaped slash inside its segment: "a%2Fb/c" gives "a/b"
    // and "c". A trailing slash adds an empty last segment.
    while (true) {
        std::size_t j = raw.find('/', i);
        std::string seg;
        if (!percentDecode(raw.substr(i, j == std::string::npos ? std::string::npos : j - i), false, &seg))
            return errorReply(400, kErrBadParameter, "malformed escape in path");
        api.segments.push_back(seg);
        if (j == std::string::npos)
            break;
        i = j + 1;
    }
    std::string q = req.query();
    std::size_t k = 0;
    while (k < q.size()) {
        std::size_t amp = q.find('&', k);
        std::string part = q.substr(k, amp == std::string::npos ? std::string::npos : amp - k);
        k = amp == std::string::npos ? q.size() : amp + 1;
        if (part.empty())
            continue;
        std::size_t eq = part.find('=');
        std::string name, value;
        // The first '=' separates, so "a=1=2" gives a the value "1=2"; "a" alone gets an empty
        // value.
        if (!percentDecode(part.substr(0, eq), true, &name)
            || !percentDecode(eq == std::string::npos ? std::string() : part.substr(eq + 1), true, &value))
            return errorReply(400, kErrBadParameter, "malformed escape in query");
        api.query.emplace(name, value);
    }
    // The first x-us-token header counts.
    api.hasToken = req.hasHeader("x-us-token");
    api.token = req.header("x-us-token");
    return handleApi(store, api);
}

}  // namespace velbrook::devserver
