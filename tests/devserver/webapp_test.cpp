// The development web page as the development server serves it, and who
// may have a user's token handed out.
#include "dev_server.h"
#include "dev_webapp.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace velbrook::devserver;

namespace {

// The two results are separate: code says whether the transfer itself worked, status is the HTTP
// number. An HTTP 403 still leaves code at CURLE_OK, while a refused connection leaves status at
// 0.
struct Answer {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case
};

// curl may deliver one body in several pieces, so each is appended. Returning any count other than
// the bytes handed in makes curl abort the transfer with a write error.
size_t onBody(char *data, size_t size, size_t n, void *out)
{
    static_cast<std::string *>(out)->append(data, size * n);
    return size * n;
}

size_t onHeader(char *data, size_t size, size_t n, void *out)
{
    // curl passes one header line per call, with its line ending and without a terminating zero,
    // so the length has to come from size * n. The status line and the closing blank line come
    // through here too; having no colon, they are skipped.
    std::string line(data, size * n);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        // Header names are case-insensitive, so they are folded to let tests look up one spelling.
        // The cast to unsigned char keeps tolower defined for bytes above 127.
        for (char &c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // "Content-Type: text/css\r\n" ends up as "content-type" with "text/css". For an empty
        // value, find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole rest is
        // erased. A header sent twice keeps its last value.
        value.erase(value.find_last_not_of("\r\n") + 1);
        (*static_cast<std::map<std::string, std::string> *>(out))[name] = value;
    }
    return size * n;
}

// The body is sent only for methods other than GET. An empty caFile leaves curl's default
// certificates in place, which makes no difference for a plain HTTP address.
Answer callUrl(const std::string &url, const std::string &caFile, const std::string &method,
               const std::vector<std::string> &headerLines = {}, const std::string &body = std::string())
{
    Answer a;
    CURL *h = curl_easy_init();
    curl_slist *headers = nullptr;
    for (const std::string &line : headerLines)
        headers = curl_slist_append(headers, line.c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // A Host line in this list replaces the one curl derives from the URL. That lets a test claim
    // another name while still connecting to the local server.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    if (!caFile.empty())
        curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A server that never answers fails the test after ten seconds instead of hanging the run.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &a.headers);
    // This changes only the method word in the request; it is the POSTFIELDS option below that
    // makes curl send a body.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method != "GET") {
        // curl keeps this pointer without copying, so body must live until the transfer is done.
        // With the size given explicitly, an empty body goes out as length 0 and zero bytes would
        // not cut it short.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    a.code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
    // The handle refers to the list during the transfer, so it can be freed only after
    // curl_easy_perform has returned.
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    return a;
}

// The path is joined directly to the base URL and must start with a slash. The server's own CA
// file is what lets curl verify its certificate in the HTTPS runs.
Answer call(const DevServer &s, const std::string &method, const std::string &path,
            const std::vector<std::string> &headerLines = {}, const std::string &body = std::string())
{
    return callUrl(s.baseUrl() + path, s.caFile(), method, headerLines, body);
}

// The parameter selects the transport: true runs each test over HTTPS, false over plain HTTP.
class WebApp : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        Options o;
        o.https = GetParam();
        server = std::make_unique<DevServer>(o);
        // A failed ASSERT here skips the test body, but TearDown still runs, so the curl setup and
        // cleanup stay paired.
        ASSERT_TRUE(server->start());
        ASSERT_TRUE(server->addUser("u1", "alice", "tok-alice"));
        ASSERT_TRUE(server->addUser("u2", "bob", "tok-bob"));
        // The port is read back from the running server, so the tests build their origins from the
        // one actually in use.
        port = std::to_string(server->port());
        scheme = GetParam() ? "https://" : "http://";
    }
    void TearDown() override
    {
        server.reset();
        curl_global_cleanup();
    }
    std::unique_ptr<DevServer> server;
    std::string port, scheme;
};

TEST_P(WebApp, ServesThePageAndItsFiles)
{
    const struct {
        std::string path, type, contains;
    } files[] = {
        {"/app/login?uuid=048B9363A06142C5A433C60B84817050", "text/html; charset=utf-8", "<title>Velbrook"},
        {"/app/app.js", "text/javascript; charset=utf-8", "window.HalvoDrage"},
        {"/app/app.css", "text/css; charset=utf-8", "body {"},
    };
    for (const auto &f : files) {
        SCOPED_TRACE(f.path);
        // Not const, because operator[] on the header map inserts an empty string for a missing
        // name. A missing header then shows up as a failed comparison.
        Answer a = call(*server, "GET", f.path);
        ASSERT_EQ(a.code, CURLE_OK);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.headers["content-type"], f.type);
        EXPECT_NE(a.body.find(f.contains), std::string::npos);
        EXPECT_EQ(a.headers["x-content-type-options"], "nosniff");
        EXPECT_NE(a.headers["content-security-policy"].find("script-src 'self'"), std::string::npos);
        EXPECT_EQ(a.headers.count("access-control-allow-origin"), 0u);
    }
    // The compiled-in files are the sources byte for byte.
    for (const char *name : {"login.html", "app.js", "app.css"}) {
        // Binary mode keeps line endings unconverted, which a byte comparison needs. A file that
        // cannot be opened gives an empty source, so the comparison fails unless the served body
        // is empty too.
        std::ifstream in(std::string(DEVSERVER_WEB_DIR) + "/" + name, std::ios::binary);
        std::ostringstream source;
        source << in.rdbuf();
        const std::string path = std::string(name) == "login.html" ? "/app/login" : std::string("/app/") + name;
        EXPECT_EQ(call(*server, "GET", path).body, source.str()) << name;
    }
    EXPECT_EQ(call(*server, "GET", "/app/").body, call(*server, "GET", "/app/login").body);
    EXPECT_EQ(call(*server, "GET", "/app/missing.js").status, 404);
    // curl resolves the dot segments before sending, so the server receives /halvo/api/v1/x.
    EXPECT_EQ(call(*server, "GET", "/app/../halvo/api/v1/x").status, 404);
    EXPECT_EQ(call(*server, "POST", "/app/login").status, 405);
    // The REST API is untouched by the page's paths.
    EXPECT_EQ(call(*server, "GET", "/halvo/api/v1/packages/p1?op=upload").status, 401);
}

TEST_P(WebApp, HandsTokensOnlyToItsOwnPage)
{
    const std::string own = scheme + "127.0.0.1:" + port;
    const std::string body = "{\"userId\":\"u1\"}";
    // Every row sends the same valid body, so only the headers decide the outcome. Rows without a
    // Host line use the one from the URL. Agreement between Host and Origin is not enough, as
    // "rebound name" shows, and two acceptable names that differ from each other are refused as
    // well.
    const struct {
        const char *what;
        std::vector<std::string> headers;
        long status;
    } cases[] = {
        {"own page", {"Origin: " + own, "Sec-Fetch-Site: same-origin"}, 200},
        {"own page, older browser", {"Origin: " + own}, 200},
        {"own page by name", {"Host: localhost:" + port, "Origin: " + scheme + "localhost:" + port}, 200},
        {"no Origin", {}, 403},
        {"other site", {"Origin: https://evil.example"}, 403},
        {"other port", {"Origin: " + scheme + "127.0.0.1:1"}, 403},
        {"other scheme", {"Origin: " + std::string(GetParam() ? "http://" : "https://") + "127.0.0.1:" + port}, 403},
        {"null origin", {"Origin: null"}, 403},
        {"cross-site fetch", {"Origin: " + own, "Sec-Fetch-Site: cross-site"}, 403},
        {"rebound name", {"Host: evil.example:" + port, "Origin: " + scheme + "evil.example:" + port}, 403},
        {"origin and host differ", {"Host: localhost:" + port, "Origin: " + own}, 403},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Answer a = call(*server, "POST", "/app/dev/token", c.headers, body);
        ASSERT_EQ(a.code, CURLE_OK);
        EXPECT_EQ(a.status, c.status);
        // Checked in both directions: the token must be in a 200 answer and must not leak into the
        // text of a refusal.
        EXPECT_EQ(a.body.find("tok-alice") != std::string::npos, c.status == 200) << a.body;
        EXPECT_EQ(a.headers.count("access-control-allow-origin"), 0u);
    }

    // With an accepted origin, the errors below come from the method, the path or the body, not
    // from the origin check.
    const std::vector<std::string> page = {"Origin: " + own};
    EXPECT_EQ(call(*server, "GET", "/app/dev/token", page).status, 405);
    EXPECT_EQ(call(*server, "POST", "/app/dev/token", page, "{\"userId\":\"nobody\"}").status, 404);
    EXPECT_EQ(call(*server, "POST", "/app/dev/token", page, "{\"userId\":7}").status, 400);
    EXPECT_EQ(call(*server, "POST", "/app/dev/token", page, "not json").status, 400);
    EXPECT_EQ(call(*server, "POST", "/app/dev/elsewhere", page).status, 404);

    const Answer users = call(*server, "POST", "/app/dev/users", page);
    EXPECT_EQ(users.status, 200);
    // The match is on raw text, so it also fixes the key order and the absence of spaces in the
    // JSON.
    EXPECT_NE(users.body.find("\"userId\":\"u1\",\"account\":\"alice\""), std::string::npos) << users.body;
    EXPECT_NE(users.body.find("\"account\":\"bob\""), std::string::npos);
    EXPECT_EQ(users.body.find("tok-"), std::string::npos) << "the list carries no tokens";
    EXPECT_EQ(call(*server, "POST", "/app/dev/users", {"Origin: https://evil.example"}).status, 403);
}

// The page apart from an HTTPS API, over plain HTTP: it learns where the
// API is, and its port carries nothing but the page.
TEST(WebAppPagePort, ServesThePageBesideAnHttpsApi)
{
    // This test does not use the fixture, so it sets curl up itself. The inner blocks destroy the
    // servers before the cleanup at the end.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    {
        Options o;
        o.https = true;
        // Zero in the options asks for a free port, whereas zero from server.pagePort() means
        // there is no page port open.
        o.pagePort = 0;
        DevServer server(o);
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(server.addUser("u1", "alice", "tok-alice"));
        ASSERT_GT(server.pagePort(), 0);
        ASSERT_NE(server.pagePort(), server.port());
        const std::string page = server.pageUrl();
        EXPECT_EQ(page, "http://127.0.0.1:" + std::to_string(server.pagePort()));

        const Answer html = callUrl(page + "/app/login?uuid=X", "", "GET");
        ASSERT_EQ(html.code, CURLE_OK);
        EXPECT_EQ(html.status, 200);
        EXPECT_NE(html.body.find("<title>Velbrook"), std::string::npos);
        // The HTTPS port still serves the page too.
        EXPECT_EQ(call(server, "GET", "/app/login").status, 200);

        const std::vector<std::string> own = {"Origin: " + page, "Sec-Fetch-Site: same-origin"};
        const Answer users = callUrl(page + "/app/dev/users", "", "POST", own);
        EXPECT_EQ(users.status, 200);
        // The API address is given with the user list, which is how a page on another port can
        // find it.
        EXPECT_NE(users.body.find("\"api\":{\"protocol\":\"https\",\"domain\":\"127.0.0.1\",\"port\":" +
                                  std::to_string(server.port()) + "}"),
                  std::string::npos)
            << users.body;
        EXPECT_EQ(callUrl(page + "/app/dev/token", "", "POST", own, "{\"userId\":\"u1\"}").status, 200);
        // Its own scheme counts: an https origin on the page's port is another site.
        const std::string pagePort = std::to_string(server.pagePort());
        EXPECT_EQ(callUrl(page + "/app/dev/token", "", "POST", {"Origin: https://127.0.0.1:" + pagePort},
                          "{\"userId\":\"u1\"}")
                      .status,
                  403);
        // The API's page still counts on the API's port.
        const std::string api = server.baseUrl();
        EXPECT_EQ(call(server, "POST", "/app/dev/token", {"Origin: " + api}, "{\"userId\":\"u1\"}").status, 200);
        // The REST API is never served over the plain port.
        const Answer rest = callUrl(page + "/halvo/api/v1/packages/p1?op=upload", "", "GET", {"x-us-token: tok-alice"});
        // The request carries a valid token, so the refusal is due to the port and not to missing
        // credentials.
        EXPECT_EQ(rest.status, 404);
        EXPECT_NE(rest.body.find("\"errno\":102"), std::string::npos) << rest.body;
        // The same request without a token gets 401 in the fixture test; 404 here shows that the
        // token was accepted and the package was looked up.
        EXPECT_EQ(call(server, "GET", "/halvo/api/v1/packages/p1?op=upload", {"x-us-token: tok-alice"}).status, 404);

        // Stopped and started again on the same ports.
        const int apiPort = server.port(), pagePortNumber = server.pagePort();
        server.stop();
        EXPECT_EQ(server.pagePort(), 0);
        // No listener is left, so the transfer itself fails and there is no HTTP status to
        // compare.
        EXPECT_NE(callUrl(page + "/app/login", "", "GET").code, CURLE_OK);
        Options again = o;
        again.port = apiPort;
        again.pagePort = pagePortNumber;
        // The first server object still exists here, so this also shows that stop() alone releases
        // both ports.
        DevServer second(again);
        ASSERT_TRUE(second.start());
        EXPECT_EQ(callUrl(page + "/app/login", "", "GET").status, 200);
    }
    {
        // Without a page port the page is at the API's address.
        DevServer plain;
        ASSERT_TRUE(plain.start());
        EXPECT_EQ(plain.pagePort(), 0);
        EXPECT_EQ(plain.pageUrl(), plain.baseUrl());
        // A page port already taken fails the start and frees the API's.
        Options clash;
        // plain is still listening on this port, which guarantees the conflict.
        clash.pagePort = plain.port();
        DevServer taken(clash);
        std::string why;
        EXPECT_FALSE(taken.start(&why));
        EXPECT_NE(why.find("cannot listen"), std::string::npos) << why;
        EXPECT_EQ(taken.port(), 0);
    }
    curl_global_cleanup();
}

// The generator names the runs Http and Https in the test output instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(Transport, WebApp, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Https" : "Http"; });

// Calls the check directly on a hand-built request, since a non-loopback peer cannot be produced
// by connecting to 127.0.0.1.
TEST(WebAppOrigin, OnlyALoopbackPeerCounts)
{
    WebRequest r;
    r.peerLoopback = true;
    r.port = 8443;
    r.host = "127.0.0.1:8443";
    r.origin = "http://127.0.0.1:8443";
    EXPECT_TRUE(samePageOnLoopback(r));
    // Host and Origin still match, so the peer's address alone turns the answer to false.
    r.peerLoopback = false;
    EXPECT_FALSE(samePageOnLoopback(r));
    // Restored so that the port is the only difference from the accepted request: 0 does not match
    // the 8443 in Host and Origin.
    r.peerLoopback = true;
    r.port = 0;
    EXPECT_FALSE(samePageOnLoopback(r));
}

}  // namespace
