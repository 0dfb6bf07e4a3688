// Development server: the organisation server's REST API ("/halvo/api/v1/")
// served from the on-disk server store shared with the transfer library
// stand-in, on 127.0.0.1 only, over HTTP or HTTPS (test CA made at start).
//
// Use it in-process from tests:
//
//     velbrook::devserver::DevServer srv;          // HTTP, temporary store
//     ASSERT_TRUE(srv.start());
//     srv.addUser("u1", "alice", "tok-1");
//     ... requests to srv.baseUrl() + "/halvo/api/v1/..." ...
//     srv.stop();                                  // also done by the destructor
//
// Store helpers, scripting and the request log may be called from any thread.
// Store helpers need a started server (the store folder of a root store is
// known only once the port is bound).
#ifndef VELBROOK_DEVSERVER_DEV_SERVER_H
#define VELBROOK_DEVSERVER_DEV_SERVER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velbrook::devserver {

// Server "errno" values (non-zero; the client sees 1000 + value).
enum ErrorCode : int {
    kErrBadRequest = 101,     // body is not JSON or has the wrong shape
    kErrUnknownPath = 102,    // no such endpoint
    kErrBadMethod = 103,      // endpoint exists, method does not
    kErrBodyTooLarge = 104,   // body over Options::maxBodyBytes
    kErrBadParameter = 105,   // bad "op", page_size or page_num
    kErrMissingToken = 110,   // no x-us-token header
    kErrWrongToken = 111,     // x-us-token matches no user
    kErrNoPackage = 121,      // package id unknown (or not a valid id)
    kErrNoFile = 122,         // file id unknown (or not a valid id)
    kErrForbidden = 123,      // the user is not the sender (upload) / a receiver (download)
    kErrUnavailable = 124,    // package deleted or disabled (file queries for download)
    kErrStore = 150,          // the store failed (busy, I/O)
};

struct Options {
    bool https = false;
    int port = 0;                 // 0: an ephemeral port
    // Where the state lives; at most one of the two. storeRoot: serve
    // hks_server_dir(storeRoot, "127.0.0.1", port) once bound. storeDir: serve
    // exactly this server folder. Neither: a fresh temporary folder, removed
    // by stop().
    std::string storeRoot;
    std::string storeDir;
    std::size_t maxBodyBytes = 16u * 1024u * 1024u;
    // Where the test CA's PEM goes for HTTPS; empty: "<server folder>/tls".
    std::string tlsDir;
    // A second listener, plain HTTP, that serves only the web page ("/app/")
    // on this port (0: an ephemeral one; -1: none). With an HTTPS API it lets
    // a browser that trusts no test CA load the page, which activates the
    // client against the HTTPS API.
    int pagePort = -1;
};

// One request as received.
struct LoggedRequest {
    std::string method;
    std::string target;                                       // raw path with query, undecoded
    std::vector<std::pair<std::string, std::string>> headers; // in the order received
    std::string body;                                         // as received (cut at the body cap)
    int status = 0;                                           // status answered; 0: none (closed/stopped)

    std::string path() const;                      // target before '?'
    std::string query() const;                     // target after '?', or ""
    // First header of that name (case-insensitive); "" when absent.
    std::string header(const std::string &name) const;
    bool hasHeader(const std::string &name) const;
};

// A scripted answer for one method and path (path without query, exact
// match against the decoded path, e.g. "/halvo/api/v1/packages/p1").
struct Rule {
    enum class Action {
        Answer,      // answer status/body/contentType
        PassThrough, // let the real endpoint answer (after delayMs)
        Close,       // close the connection without an answer (after delayMs)
    };
    Action action = Action::Answer;
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    int delayMs = 0;   // wait before acting; stop() cuts the wait short (then the connection is closed)
    int times = -1;    // calls the rule applies to; afterwards the real endpoint answers. -1: every call

    static Rule fixed(int status, std::string body, std::string contentType = "application/json");
    // The first k calls get {"errno": err, "errmsg": ...} with the status; later calls pass through.
    static Rule failFirst(int k, int err, int status = 500);
    // An HTML error page (not JSON), every call.
    static Rule nonJson(int status = 500);
    // Wait ms, then let the real endpoint answer.
    static Rule delay(int ms);
    // Close the connection without any answer, every call.
    static Rule close();
};

struct User {
    std::string userId, account, token;
};

struct Package {
    std::string id;
    std::string projectId, projectName, title, notes;
    std::int64_t createAt = 0;
    std::int64_t size = -1;         // -1: sum of the files added with addFile
    int filesNum = -1;              // -1: counted from the files added with addFile
    int filesNumFile = -1;          // -1: counted (entries with type 0 count as files)
    int dirNumEmpty = 0;
    std::string sender;             // user id
    std::vector<std::string> receivers;  // user ids
    bool deleted = false;
    bool disabled = false;
};

struct File {
    std::string id;
    std::string packageId;
    std::string projectId;          // empty: the package's
    int composition = 0;
    std::string name;
    int type = 0;
    int mode = 0644;
    std::int64_t size = -1;         // -1: content.size()
    std::string path, absPath;
    int digestMethod = 0;
    std::string digest;
    int encryptionType = 0;
    int encryptionBlockSize = 0;
    std::string content;            // written as the blob
    bool complete = true;           // false: complete = 0, stored = content.size() (content still written)
};

struct TransferError {
    std::string packageId, userId, operation, errmsg;
    int err = 0;
    std::int64_t at = 0;
};

class DevServer {
public:
    DevServer();
    explicit DevServer(Options options);
    ~DevServer();
    DevServer(const DevServer &) = delete;
    DevServer &operator=(const DevServer &) = delete;

    // Binds 127.0.0.1, opens the store, makes the TLS material, serves.
    // false (with a reason) on failure; false when already started.
    bool start(std::string *error = nullptr);
    // Ends delayed answers at once, closes connections, joins threads. Idempotent.
    void stop();
    bool running() const;

    int port() const;                  // bound port, 0 before start
    bool https() const;
    std::string baseUrl() const;       // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"
    int pagePort() const;              // the page listener's bound port, 0 when there is none
    std::string pageUrl() const;       // "http://127.0.0.1:PAGEPORT", or baseUrl() without a page listener
    std::string caFile() const;        // PEM of the test CA (HTTPS), else ""
    std::string storeDir() const;      // the served server folder
    std::string storeRoot() const;     // Options::storeRoot, or "" when a folder was given/made

    // Store helpers (after start). false when the store refuses (bad id, duplicate, I/O).
    bool addUser(const std::string &userId, const std::string &account, const std::string &token);
    bool addProject(const std::string &id, const std::string &name);
    bool addPackage(const Package &package);   // with its receivers
    bool addReceiver(const std::string &packageId, const std::string &userId);
    bool addFile(const File &file);            // updates the package's counts/size where they were -1
    bool setPackageDeleted(const std::string &packageId, bool deleted);
    bool setPackageDisabled(const std::string &packageId, bool disabled);
    bool setFileComplete(const std::string &fileId, bool complete);
    // Read-back for assertions; -1 when the package is unknown.
    int packageDeleted(const std::string &packageId);
    int downloadResets(const std::string &packageId);
    std::vector<TransferError> transferErrors();

    // Scripting: one rule per method+path ("*" matches any method); a new rule replaces the old.
    void script(const std::string &method, const std::string &path, Rule rule);
    void clearScript(const std::string &method, const std::string &path);
    void clearScripts();

    // Request log, in arrival order (a request is logged once its body is in).
    std::vector<LoggedRequest> requests() const;
    // Requests with that method ("*": any) and raw path (target before '?').
    std::size_t requestCount(const std::string &method, const std::string &path) const;
    void clearRequests();

    // Prints "METHOD TARGET STATUS" per request to stderr (never headers or bodies).
    void setVerbose(bool on);

    struct Impl;

private:
    std::unique_ptr<Impl> d_;
};

// Loads a users/projects file into the store at dir. Format: '#' comments,
// blank lines, "[users]" (default section) lines "USER_ID ACCOUNT TOKEN",
// "[projects]" lines "PROJECT_ID NAME..." (name: rest of the line).
// false with a reason (file and line) on a bad line or store failure.
bool loadConfig(const std::string &serverDir, const std::string &file, std::string *error);

}  // namespace velbrook::devserver

#endif
