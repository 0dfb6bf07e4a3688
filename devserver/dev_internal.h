// Internals shared by the development server's sources.
#ifndef VELBROOK_DEVSERVER_DEV_INTERNAL_H
#define VELBROOK_DEVSERVER_DEV_INTERNAL_H

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

typedef struct sqlite3 sqlite3;

namespace velbrook::devserver {

struct LoggedRequest;

// The open store of one server folder. Every use holds mu: one connection is
// shared by all connection threads, and a transaction must not interleave.
struct Store {
    std::string dir;
    sqlite3 *db = nullptr;
    std::mutex mu;

    bool open(const std::string &serverDir, std::string *error);
    void close();
    ~Store() { close(); }
};

struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;  // beside Content-Type
};

// {"errno": code, "errmsg": msg} with the status.
Reply errorReply(int status, int code, const std::string &msg);

struct ApiRequest {
    std::string method;
    std::vector<std::string> segments;             // decoded path segments after "/halvo/api/v1/"
    std::map<std::string, std::string> query;      // decoded; the first of a repeated name wins
    std::string token;                             // x-us-token
    bool hasToken = false;
    const std::string *body = nullptr;
};

// The endpoints. Never throws.
Reply handleApi(Store &store, const ApiRequest &req);

// A request of the REST API's listener, taken apart and handed to the
// endpoints (path: the decoded path; tooLarge: its body was over the cap).
Reply handleApiRequest(Store &store, const LoggedRequest &req, const std::string &path, bool tooLarge,
                       std::size_t maxBodyBytes);

// Percent-decoding of one path segment or query part ('+' as space only in queries).
// false for a malformed escape or an embedded NUL.
bool percentDecode(const std::string &in, bool plusIsSpace, std::string *out);

// The test CA (written as PEM to caPath, atomically) and a server key and
// certificate for 127.0.0.1 and localhost signed by it (PEM, kept in memory).
bool makeTestTls(const std::string &caPath, std::string *certPem, std::string *keyPem, std::string *error);

// Store writes used by the fixture, the config loader and the command line.
bool storePutUser(Store &s, const std::string &userId, const std::string &account, const std::string &token,
                  std::string *error);
bool storePutProject(Store &s, const std::string &id, const std::string &name, std::string *error);

bool makeDirs(const std::string &path);
bool removeTree(const std::string &path);

}  // namespace velbrook::devserver

#endif
