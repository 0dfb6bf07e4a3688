// The development server against a real libcurl client, over HTTP and HTTPS.
#include "dev_server.h"

#include <hk_store.h>
#include <sqlite3.h>
#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace velbrook::devserver;

namespace {

// curl_global_init should run before other threads use libcurl. The static object below does this
// before main, ahead of the servers and threads that tests start.
struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~CurlGlobal() { curl_global_cleanup(); }
};
const CurlGlobal curlGlobal;

struct TempDir {
    std::string path;
    TempDir()
    {
        const char *t = std::getenv("TMPDIR");
        std::string templ = std::string(t && *t ? t : "/tmp") + "/devserver-test-XXXXXX";
        // mkdtemp writes the final name into its argument, so it gets a writable, zero-terminated
        // copy. If it fails, path stays empty and the destructor removes nothing.
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()))
            path = buf.data();
    }
    ~TempDir()
    {
        if (!path.empty()) {
            std::string cmd = "rm -rf '" + path + "'";
            if (std::system(cmd.c_str()) != 0)
                std::fprintf(stderr, "cannot remove %s\n", path.c_str());
        }
    }
};

// The transfer result and the HTTP status are separate: a 401 still has code CURLE_OK, while a
// transfer that got no response has an error code and status 0.
struct Answer {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string contentType;
};

// libcurl may deliver one body in several pieces, so each is appended. Returning fewer bytes than
// were offered would make libcurl abort the transfer.
size_t collect(char *data, size_t size, size_t n, void *out)
{
    static_cast<std::string *>(out)->append(data, size * n);
    return size * n;
}

// A request as the client sends it: its header lines in its order, its method
// as a custom request, certificate and host verification on.
struct Client {
    // Tests brace-initialise a Client as base, ca, token. All three are strings, so a changed
    // field order would still compile and send the wrong values.
    std::string base;
    // When empty, libcurl keeps its default certificate store.
    std::string ca;
    std::string token;
    // Limits both the connect phase and the whole transfer, so a server that hangs ends in a
    // failed test after two minutes.
    long timeoutMs = 120000;
    bool chunked = false;  // send the body without a length

    // Builds a new easy handle for each call and therefore a new connection. Nothing carries over
    // between calls, and one Client can be copied into another thread.
    Answer call(const std::string &method, const std::string &path, const std::string &body = std::string(),
                bool withToken = true) const
    {
        Answer a;
        CURL *h = curl_easy_init();
        curl_slist *headers = nullptr;
        headers = curl_slist_append(headers, "Content-Type:application/json");
        headers = curl_slist_append(headers, "x-us-authtype:1");
        // Without the flag the header is left out. An empty token has the same effect, because
        // libcurl does not send a custom header that has nothing after its colon; that is why
        // client("") is answered with kErrMissingToken.
        if (withToken)
            headers = curl_slist_append(headers, ("x-us-token:" + token).c_str());
        headers = curl_slist_append(headers, "accept-language:en");
        headers = curl_slist_append(headers, "time-zone:-8");
        // Hands out the body piece by piece for a chunked upload. Once at reaches the body's size
        // the copy is zero bytes long, and returning 0 tells libcurl that the upload is complete.
        struct Reader {
            const std::string *body;
            size_t at = 0;
            static size_t read(char *buf, size_t size, size_t n, void *self)
            {
                auto *r = static_cast<Reader *>(self);
                size_t k = std::min(size * n, r->body->size() - r->at);
                std::memcpy(buf, r->body->data() + r->at, k);
                r->at += k;
                return k;
            }
        } reader{&body};
        // This header makes libcurl send chunks, so the server cannot learn the size before it
        // reads the body.
        if (chunked)
            headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
        std::string url = base + path;
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!ca.empty())
            curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
        // Keeps libcurl from using signals for its timeouts, which matters because one test makes
        // its call on a second thread.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
        // Replaces only the method word. HTTPGET or POST below decides whether a body is sent, so
        // DELETE and PUT go out like a POST under another name.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (method == "GET") {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else if (chunked) {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_READFUNCTION, &Reader::read);
            curl_easy_setopt(h, CURLOPT_READDATA, &reader);
        } else {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            // libcurl keeps this pointer without copying the data. The body outlives
            // curl_easy_perform, and the explicit size below sends it whole even if it is empty or
            // holds a zero byte.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        }
        a.code = curl_easy_perform(h);
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
        // The string belongs to the handle, so it is copied into the answer before
        // curl_easy_cleanup. The header list is likewise freed only after the transfer, since
        // libcurl does not copy it.
        char *ct = nullptr;
        if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct)
            a.contentType = ct;
        curl_slist_free_all(headers);
        curl_easy_cleanup(h);
        return a;
    }
};

struct JsonDeleter {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

Json parse(const std::string &text)
{
    return Json(cJSON_Parse(text.c_str()));
}

// Returns -1 when the body is not JSON or has no numeric errno. Package and file objects carry no
// errno, so tests also read -1 as a normal object answer.
int errnoOf(const Answer &a)
{
    Json j = parse(a.body);
    cJSON *e = j ? cJSON_GetObjectItemCaseSensitive(j.get(), "errno") : nullptr;
    return cJSON_IsNumber(e) ? e->valueint : -1;
}

std::string str(cJSON *obj, const char *key)
{
    cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsString(v) ? v->valuestring : "<none>";
}

// The odd fallback keeps a missing number from matching an expected 0.
double num(cJSON *obj, const char *key)
{
    cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsNumber(v) ? v->valuedouble : -12345;
}

// Comparing the whole set catches an extra key as well as a missing one. The argument must be an
// object, since array elements have no name to insert.
std::set<std::string> keysOf(cJSON *obj)
{
    std::set<std::string> keys;
    cJSON *c = nullptr;
    cJSON_ArrayForEach(c, obj) keys.insert(c->string);
    return keys;
}

std::vector<std::string> idsOf(cJSON *array)
{
    std::vector<std::string> ids;
    cJSON *c = nullptr;
    cJSON_ArrayForEach(c, array) ids.push_back(str(c, "id"));
    return ids;
}

const std::set<std::string> kPackageKeys = {"id",   "project_id", "project_name",   "title",      "notes",     "create_at",
                                            "size", "files_num",  "files_num_file", "is_deleted", "is_disable"};
const std::set<std::string> kFileKeys = {"id",       "composition",   "name",   "type",           "mode",
                                         "size",     "path",          "abs_path", "digest_method", "digest",
                                         "encryption_type", "encryption_block_size", "package_id", "project_id"};

// Users: u1 sends, u2 receives, u3 is neither. p1 (project pr1): f1, f2
// complete, f3 not; p2 deleted, p3 disabled, each with one file.
void seed(DevServer &s)
{
    // A failed ASSERT leaves only this function, and SetUp carries on after it. gtest still
    // records the fatal failure and skips the test body, so no test runs on half a store.
    ASSERT_TRUE(s.addUser("u1", "alice", "tok-sender"));
    ASSERT_TRUE(s.addUser("u2", "bob", "tok-receiver"));
    ASSERT_TRUE(s.addUser("u3", "carol", "tok-outsider"));
    ASSERT_TRUE(s.addProject("pr1", "Project One"));
    Package p;
    p.id = "p1";
    p.projectId = "pr1";
    // Differs from the name given to pr1 above, so the package test can tell which of the two the
    // server answers with.
    p.projectName = "stale name";
    p.title = "Quarterly";
    p.notes = "see notes";
    p.createAt = 1700000000;
    p.sender = "u1";
    p.receivers = {"u2"};
    ASSERT_TRUE(s.addPackage(p));
    // The same object is changed and added three times. Whatever is not set again carries over: f2
    // and f3 keep f1's package, path, abs_path and digest method, so the order of these blocks
    // matters.
    File f;
    f.packageId = "p1";
    f.id = "f1";
    f.name = "a.txt";
    f.path = "docs";
    f.absPath = "/Users/alice/docs/a.txt";
    f.content = "hello";
    f.digestMethod = 1;
    f.digest = "5d41402abc4b2a76b9719d911017c592";
    ASSERT_TRUE(s.addFile(f));
    f.id = "f2";
    f.name = "b.bin";
    f.composition = 4;
    f.content = std::string(300, 'x');
    // Without this f2 would keep the digest of f1. The single file test expects an empty string
    // here.
    f.digest.clear();
    ASSERT_TRUE(s.addFile(f));
    f.id = "f3";
    f.name = "c.bin";
    f.composition = 0;
    f.content = "par";
    // The declared size is larger than the three bytes of content, as for a file that has only
    // partly arrived. Package totals count the 10, not the 3.
    f.size = 10;
    f.complete = false;
    ASSERT_TRUE(s.addFile(f));
    for (const char *id : {"p2", "p3"}) {
        Package q;
        q.id = id;
        q.sender = "u1";
        q.receivers = {"u2"};
        // The two packages differ only in these flags. Their files become gp2 and gp3, which the
        // tests use as files that exist but cannot be had.
        q.deleted = std::string(id) == "p2";
        q.disabled = std::string(id) == "p3";
        ASSERT_TRUE(s.addPackage(q));
        File g;
        g.id = std::string("g") + id;
        g.packageId = id;
        g.content = "z";
        ASSERT_TRUE(s.addFile(g));
    }
}

const std::string kApi = "/halvo/api/v1/";

// Runs every test once over HTTP and once over HTTPS, each time with a server and seed data of its
// own, so a test may delete packages or leave scripts behind without touching the next one.
class DevServerApi : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        Options o;
        o.https = GetParam();
        server = std::make_unique<DevServer>(o);
        std::string why;
        ASSERT_TRUE(server->start(&why)) << why;
        // Has to follow start, because the add functions refuse to work while the server has no
        // store.
        seed(*server);
        sender = client("tok-sender");
        receiver = client("tok-receiver");
        outsider = client("tok-outsider");
    }
    Client client(const std::string &token) const { return Client{server->baseUrl(), server->caFile(), token}; }

    std::unique_ptr<DevServer> server;
    Client sender, receiver, outsider;
};

INSTANTIATE_TEST_SUITE_P(Transport, DevServerApi, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Https" : "Http"; });

TEST_P(DevServerApi, ActiveAppChecksTheToken)
{
    Answer a = sender.call("POST", kApi + "active_app", R"({"os_type":"macos","compatibility":3,"is_force":0})");
    ASSERT_EQ(a.code, CURLE_OK);
    EXPECT_EQ(a.status, 200);
    Json j = parse(a.body);
    EXPECT_EQ(num(j.get(), "errno"), 0);
    EXPECT_EQ(str(j.get(), "user_id"), "u1");
    EXPECT_EQ(str(j.get(), "account"), "alice");

    // A token that is unknown and one that is absent share status 401 and differ only in errno.
    Answer wrong = client("tok-nobody").call("POST", kApi + "active_app", "{}");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(errnoOf(wrong), kErrWrongToken);
    Answer none = sender.call("POST", kApi + "active_app", "{}", false);
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(errnoOf(none), kErrMissingToken);
    // The token is checked before any endpoint looks at the store.
    EXPECT_EQ(errnoOf(client("").call("GET", kApi + "packages/p1?op=upload")), kErrMissingToken);
    // Tokens are compared exactly: one blank at the end makes it a different token.
    EXPECT_EQ(errnoOf(client("tok-sender ").call("GET", kApi + "packages/p1?op=upload")), kErrWrongToken);
    // The quotes must be taken as plain text. Read as part of a query, the condition would be true
    // and f1 would come back.
    EXPECT_EQ(errnoOf(client("x' OR '1'='1").call("GET", kApi + "files/f1?op=upload")), kErrWrongToken);
}

TEST_P(DevServerApi, PackageAnswersAsTheClientReadsThem)
{
    Answer a = sender.call("GET", kApi + "packages/p1?op=upload");
    ASSERT_EQ(a.code, CURLE_OK);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, "application/json");
    Json j = parse(a.body);
    ASSERT_TRUE(cJSON_IsObject(j.get())) << a.body;
    EXPECT_EQ(keysOf(j.get()), kPackageKeys);
    EXPECT_EQ(str(j.get(), "id"), "p1");
    EXPECT_EQ(str(j.get(), "project_name"), "Project One");  // the project table wins over the stored name
    EXPECT_EQ(str(j.get(), "title"), "Quarterly");
    EXPECT_EQ(num(j.get(), "create_at"), 1700000000);
    // f1 and f2 count with their content length and f3 with its declared size: 315 in all.
    EXPECT_EQ(num(j.get(), "size"), 5 + 300 + 10);
    EXPECT_EQ(num(j.get(), "files_num"), 3);
    EXPECT_EQ(num(j.get(), "files_num_file"), 3);
    EXPECT_EQ(num(j.get(), "is_deleted"), 0);

    // The op names the role that is asking. The sender gets p1 only with upload and the receiver
    // only with download; the other pairing is forbidden even though both belong to the package. A
    // missing or unknown op is a bad parameter.
    struct Case {
        const Client *who;
        std::string query;
        int err;  // 0: a package object
    } cases[] = {
        {&receiver, "packages/p1?op=download", 0},
        {&receiver, "packages/p1?op=upload", kErrForbidden},
        {&outsider, "packages/p1?op=download", kErrForbidden},
        {&sender, "packages/p1?op=download", kErrForbidden},
        {&sender, "packages/nope?op=upload", kErrNoPackage},
        {&sender, "packages/p1", kErrBadParameter},
        {&sender, "packages/p1?op=sideways", kErrBadParameter},
        {&sender, "packages/%2E%2E?op=upload", kErrNoPackage},
        {&sender, "packages/p%31?op=upload", 0},  // escaped id
        {&sender, "packages/p%zz?op=upload", kErrBadParameter},
    };
    // Path segments are decoded before the lookup: %31 is the digit 1, so p%31 finds p1, and
    // %2E%2E becomes two dots, which is just an unknown id. %zz cannot be decoded and is refused.
    for (const Case &c : cases) {
        Answer r = c.who->call("GET", kApi + c.query);
        ASSERT_EQ(r.code, CURLE_OK) << c.query;
        // A package object has no errno, so a row with err 0 expects -1 here and its id is checked
        // separately.
        EXPECT_EQ(errnoOf(r), c.err == 0 ? -1 : c.err) << c.query << " " << r.body;
        if (c.err == 0) {
            EXPECT_EQ(str(parse(r.body).get(), "id"), "p1") << c.query;
        }
    }

    // Deleted and disabled packages still answer, flagged.
    Json deleted = parse(receiver.call("GET", kApi + "packages/p2?op=download").body);
    EXPECT_EQ(num(deleted.get(), "is_deleted"), 1);
    EXPECT_EQ(num(deleted.get(), "is_disable"), 0);
    Json disabled = parse(sender.call("GET", kApi + "packages/p3?op=upload").body);
    EXPECT_EQ(num(disabled.get(), "is_disable"), 1);
}

TEST_P(DevServerApi, FilePagesInOrderWithTotals)
{
    // With three files and a page size of 2 the pages hold 2, 1 and 0 files. A page past the end
    // is an empty array with the same total_num, not an error.
    std::vector<std::string> seen;
    for (int page = 1; page <= 3; ++page) {
        Answer a = receiver.call("GET", kApi + "packages/p1/files?op=download&page_size=2&page_num=" + std::to_string(page));
        ASSERT_EQ(a.code, CURLE_OK);
        Json j = parse(a.body);
        EXPECT_EQ(num(j.get(), "total_num"), 3) << a.body;
        cJSON *files = cJSON_GetObjectItemCaseSensitive(j.get(), "files");
        ASSERT_TRUE(cJSON_IsArray(files)) << a.body;
        EXPECT_EQ(cJSON_GetArraySize(files), page == 1 ? 2 : page == 2 ? 1 : 0);
        for (const std::string &id : idsOf(files))
            seen.push_back(id);
    }
    // Incomplete files are listed too: the library decides what is downloadable.
    EXPECT_EQ(seen, (std::vector<std::string>{"f1", "f2", "f3"}));

    Json j = parse(sender.call("GET", kApi + "packages/p1/files?op=upload&page_size=200&page_num=1").body);
    cJSON *first = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(j.get(), "files"), 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(keysOf(first), kFileKeys);
    EXPECT_EQ(str(first, "name"), "a.txt");
    EXPECT_EQ(str(first, "path"), "docs");
    EXPECT_EQ(str(first, "abs_path"), "/Users/alice/docs/a.txt");
    EXPECT_EQ(str(first, "project_id"), "pr1");  // taken from the package
    EXPECT_EQ(str(first, "package_id"), "p1");
    // 0644 is octal, 420 in the JSON. The seed sets no mode, so this is the default.
    EXPECT_EQ(num(first, "mode"), 0644);
    EXPECT_EQ(num(first, "digest_method"), 1);

    // Both numbers start at 1. Zero, a negative number, text and a value too large for a 32-bit
    // integer are all refused with 400.
    for (const char *q : {"page_size=0&page_num=1", "page_size=2&page_num=0", "page_size=abc&page_num=1",
                          "page_size=-1&page_num=1", "page_size=99999999999999&page_num=1"}) {
        Answer bad = receiver.call("GET", kApi + "packages/p1/files?op=download&" + q);
        EXPECT_EQ(bad.status, 400) << q;
        EXPECT_EQ(errnoOf(bad), kErrBadParameter) << q;
    }
    EXPECT_EQ(errnoOf(outsider.call("GET", kApi + "packages/p1/files?op=download&page_size=2&page_num=1")),
              kErrForbidden);
    // A deleted or disabled package still answers for itself with its flag set, but its file list
    // is refused.
    EXPECT_EQ(errnoOf(receiver.call("GET", kApi + "packages/p2/files?op=download&page_size=2&page_num=1")),
              kErrUnavailable);
    EXPECT_EQ(errnoOf(receiver.call("GET", kApi + "packages/p3/files?op=download&page_size=2&page_num=1")),
              kErrUnavailable);
}

TEST_P(DevServerApi, FilesBunchAnswersARootArrayOfUsableFiles)
{
    // Unusable entries are dropped without failing the request: an unknown id, a file of the
    // deleted package, a number and a path-like string. What remains keeps the order of the
    // request, f3 before f1, not that of the store.
    Answer a = receiver.call("POST", kApi + "files_bunch/get",
                             R"({"op":"download","fileids":["f3","nope","f1","gp2",7,"../x"]})");
    ASSERT_EQ(a.code, CURLE_OK);
    Json j = parse(a.body);
    ASSERT_TRUE(cJSON_IsArray(j.get())) << a.body;
    EXPECT_EQ(idsOf(j.get()), (std::vector<std::string>{"f3", "f1"}));
    EXPECT_EQ(keysOf(cJSON_GetArrayItem(j.get(), 0)), kFileKeys);

    // Unlike the single file request, a caller without access gets an empty array here and not
    // kErrForbidden.
    Json none = parse(outsider.call("POST", kApi + "files_bunch/get", R"({"op":"download","fileids":["f1"]})").body);
    EXPECT_EQ(cJSON_GetArraySize(none.get()), 0);

    // All rows end in status 400, but errno tells two cases apart. A body that is not an object
    // with a fileids array is a bad request; a missing or non-string op in a well-formed body is a
    // bad parameter. The last row lacks its closing brace.
    struct Case {
        std::string body;
        int err;
    } cases[] = {
        {"not json", kErrBadRequest},
        {"", kErrBadRequest},
        {R"(["f1"])", kErrBadRequest},
        {R"({"op":"download"})", kErrBadRequest},
        {R"({"op":"download","fileids":"f1"})", kErrBadRequest},
        {R"({"fileids":["f1"]})", kErrBadParameter},
        {R"({"op":1,"fileids":["f1"]})", kErrBadParameter},
        {R"({"op":"download","fileids":["f1"])", kErrBadRequest},
    };
    for (const Case &c : cases) {
        Answer r = receiver.call("POST", kApi + "files_bunch/get", c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(errnoOf(r), c.err) << c.body;
    }
}

TEST_P(DevServerApi, SingleFile)
{
    Json j = parse(sender.call("GET", kApi + "files/f2?op=upload").body);
    EXPECT_EQ(keysOf(j.get()), kFileKeys);
    EXPECT_EQ(num(j.get(), "composition"), 4);
    EXPECT_EQ(num(j.get(), "size"), 300);
    EXPECT_EQ(str(j.get(), "digest"), "");
    // The checks differ by cause: an unknown id, the wrong role for the op, a file in a deleted
    // package and a missing op each have their own errno.
    EXPECT_EQ(errnoOf(sender.call("GET", kApi + "files/nope?op=upload")), kErrNoFile);
    EXPECT_EQ(errnoOf(sender.call("GET", kApi + "files/f2?op=download")), kErrForbidden);
    EXPECT_EQ(errnoOf(receiver.call("GET", kApi + "files/gp2?op=download")), kErrUnavailable);
    EXPECT_EQ(errnoOf(sender.call("GET", kApi + "files/f2")), kErrBadParameter);
}

TEST_P(DevServerApi, DownloadResetAndTransferErrorReachTheStore)
{
    Answer a = receiver.call("POST", kApi + "packages/p1/transfer", R"({"op":"download"})");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(errnoOf(a), 0);
    EXPECT_EQ(server->downloadResets("p1"), 1);
    EXPECT_EQ(errnoOf(sender.call("POST", kApi + "packages/p1/transfer", R"({"op":"download"})")), kErrForbidden);
    EXPECT_EQ(errnoOf(receiver.call("POST", kApi + "packages/p1/transfer", R"({"op":"upload"})")), kErrBadParameter);
    EXPECT_EQ(errnoOf(receiver.call("POST", kApi + "packages/p1/transfer", "[")), kErrBadRequest);
    EXPECT_EQ(errnoOf(receiver.call("POST", kApi + "packages/p2/transfer", R"({"op":"download"})")), kErrUnavailable);
    // Still 1 after the four refused calls above: a wrong role, a wrong op, broken JSON and a
    // deleted package must not count as resets.
    EXPECT_EQ(server->downloadResets("p1"), 1);

    Answer r = receiver.call("POST", kApi + "transfer_error",
                             R"({"package_id":"p1","operation":"download","errno":1028,"errmsg":""})");
    EXPECT_EQ(errnoOf(r), 0);
    // Either side of the package may report an error, and negative codes must keep their sign.
    EXPECT_EQ(errnoOf(sender.call("POST", kApi + "transfer_error",
                                  R"({"package_id":"p1","operation":"upload","errno":-483,"errmsg":"x"})")),
              0);
    EXPECT_EQ(errnoOf(outsider.call("POST", kApi + "transfer_error",
                                    R"({"package_id":"p1","operation":"upload","errno":1,"errmsg":""})")),
              kErrForbidden);
    EXPECT_EQ(errnoOf(sender.call("POST", kApi + "transfer_error", R"({"package_id":"p1","errno":1})")),
              kErrBadRequest);
    // Only the two accepted reports are stored, in the order they arrived. The user id comes from
    // the token, as the body does not contain one. The outsider's report and the one without an
    // operation left nothing behind.
    std::vector<TransferError> errors = server->transferErrors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].packageId, "p1");
    EXPECT_EQ(errors[0].userId, "u2");
    EXPECT_EQ(errors[0].operation, "download");
    EXPECT_EQ(errors[0].err, 1028);
    EXPECT_EQ(errors[1].userId, "u1");
    EXPECT_EQ(errors[1].err, -483);
    EXPECT_EQ(errors[1].errmsg, "x");
}

TEST_P(DevServerApi, DeletePackagesIsAllOrNothing)
{
    // Sent by u3, so u1 may not delete it.
    Package other;
    other.id = "theirs";
    other.sender = "u3";
    ASSERT_TRUE(server->addPackage(other));

    // p1 comes first in the list, so a server that deleted as it went would already have marked it
    // before reaching the package that is refused. The check below shows that it did not.
    Answer refused = sender.call("DELETE", kApi + "packages", R"(["p1","theirs"])");
    EXPECT_EQ(errnoOf(refused), kErrForbidden);
    EXPECT_EQ(server->packageDeleted("p1"), 0);
    EXPECT_EQ(errnoOf(sender.call("DELETE", kApi + "packages", R"(["p1","nope"])")), kErrNoPackage);
    EXPECT_EQ(server->packageDeleted("p1"), 0);
    // An empty list is refused as well, and one entry that is not a string spoils the whole list.
    for (const char *body : {"[]", "{}", R"(["p1",3])", "nope"})
        EXPECT_EQ(errnoOf(sender.call("DELETE", kApi + "packages", body)), kErrBadRequest) << body;

    // p3 is disabled, which does not stop its sender from deleting it, so the count is 2.
    Answer ok = sender.call("DELETE", kApi + "packages", R"(["p1","p3"])");
    EXPECT_EQ(errnoOf(ok), 0);
    EXPECT_EQ(num(parse(ok.body).get(), "deleted"), 2);
    EXPECT_EQ(server->packageDeleted("p1"), 1);
    EXPECT_EQ(server->packageDeleted("theirs"), 0);
    // Deleting only sets a flag: the receiver can still fetch the package and sees is_deleted.
    EXPECT_EQ(num(parse(receiver.call("GET", kApi + "packages/p1?op=download").body).get(), "is_deleted"), 1);
}

TEST_P(DevServerApi, BadRequestsGetErrnoAnswers)
{
    // An unknown path gives 404, and a known path with a method it does not take gives 405. The
    // last row has the right path and method, so it gets as far as the missing body and gives 400.
    struct Case {
        std::string method, path;
        long status;
        int err;
    } cases[] = {
        {"GET", "/", 404, kErrUnknownPath},
        {"GET", "/halvo/api/v1/", 404, kErrUnknownPath},
        {"GET", "/halvo/api/v1/nothing", 404, kErrUnknownPath},
        {"GET", "/halvo/api/v1/packages/p1/files/extra", 404, kErrUnknownPath},
        {"GET", "/halvo/api/v2/packages/p1", 404, kErrUnknownPath},
        {"GET", "/halvo/api/v1/active_app", 405, kErrBadMethod},
        {"POST", "/halvo/api/v1/packages/p1", 405, kErrBadMethod},
        {"PUT", "/halvo/api/v1/packages", 405, kErrBadMethod},
        {"POST", "/halvo/api/v1/active_app", 400, kErrBadRequest},  // no body
    };
    for (const Case &c : cases) {
        Answer a = sender.call(c.method, c.path);
        ASSERT_EQ(a.code, CURLE_OK) << c.path;
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(errnoOf(a), c.err) << c.method << " " << c.path;
    }
    // Garbage on the socket closes that connection only.
    if (!GetParam()) {
        // A plain socket is used because libcurl would not send such bytes. This runs for HTTP
        // only, since over HTTPS they would not get past the TLS handshake.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(server->port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        const char junk[] = "\x01\x02 NOT HTTP \xff\r\n\r\n";
        // sizeof minus 1 leaves out the terminating zero. MSG_NOSIGNAL turns a connection the
        // server has already closed into an error here, where SIGPIPE would end the test program.
        EXPECT_GT(send(fd, junk, sizeof junk - 1, MSG_NOSIGNAL), 0);
        char buf[256];
        // Reads until the server closes the connection or it fails; anything sent before that is
        // ignored.
        while (recv(fd, buf, sizeof buf, 0) > 0) {
        }
        close(fd);
    }
    // -1 means a package object without errno, so the server is still answering new connections.
    EXPECT_EQ(errnoOf(sender.call("GET", kApi + "packages/p1?op=upload")), -1);
}

TEST_P(DevServerApi, RequestLogKeepsWhatArrived)
{
    server->clearRequests();
    // The escape %41 has to stay as it is in the log: target and query are kept raw, not decoded
    // to A.
    sender.call("POST", kApi + "files_bunch/get?x=%41", R"({"op":"upload","fileids":["f1"]})");
    sender.call("GET", kApi + "packages/p1?op=upload");
    std::vector<LoggedRequest> log = server->requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].target, "/halvo/api/v1/files_bunch/get?x=%41");
    EXPECT_EQ(log[0].path(), "/halvo/api/v1/files_bunch/get");
    EXPECT_EQ(log[0].query(), "x=%41");
    EXPECT_EQ(log[0].body, R"({"op":"upload","fileids":["f1"]})");
    EXPECT_EQ(log[0].status, 200);
    std::vector<std::string> names;
    // libcurl adds headers such as Host and Accept, so only the client's own are picked out. Their
    // order is part of the check.
    for (const auto &h : log[0].headers)
        if (h.first == "Content-Type" || h.first == "x-us-authtype" || h.first == "x-us-token"
            || h.first == "accept-language" || h.first == "time-zone")
            names.push_back(h.first);
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "x-us-authtype", "x-us-token", "accept-language",
                                               "time-zone"}));
    // Lookup by name ignores case, while the stored names keep the spelling that was sent.
    EXPECT_EQ(log[0].header("X-US-TOKEN"), "tok-sender");
    EXPECT_EQ(log[0].header("time-zone"), "-8");
    EXPECT_FALSE(log[1].hasHeader("Content-Length"));
    EXPECT_EQ(log[1].body, "");
    // The count compares the path without its query, and "*" stands for any method.
    EXPECT_EQ(server->requestCount("GET", kApi + "packages/p1"), 1u);
    EXPECT_EQ(server->requestCount("*", kApi + "packages/p1"), 1u);
    EXPECT_EQ(server->requestCount("POST", kApi + "packages/p1"), 0u);
    server->clearRequests();
    EXPECT_TRUE(server->requests().empty());
}

TEST_P(DevServerApi, ScriptedAnswers)
{
    const std::string pkg = kApi + "packages/p1";
    // The first two requests get status 500 with errno 147; the third falls through to the real
    // answer without clearing the script.
    server->script("GET", pkg, Rule::failFirst(2, 147));
    for (int i = 0; i < 2; ++i) {
        Answer a = sender.call("GET", pkg + "?op=upload");
        EXPECT_EQ(a.status, 500);
        EXPECT_EQ(errnoOf(a), 147);
    }
    EXPECT_EQ(str(parse(sender.call("GET", pkg + "?op=upload").body).get(), "id"), "p1");

    server->script("GET", pkg, Rule::nonJson());
    Answer html = sender.call("GET", pkg + "?op=upload");
    EXPECT_EQ(html.status, 500);
    EXPECT_EQ(html.contentType, "text/html");
    EXPECT_EQ(parse(html.body), nullptr);

    server->clearScript("GET", pkg);
    server->script("*", pkg, Rule::fixed(200, R"({"id":"scripted","is_disable":true})"));
    EXPECT_EQ(str(parse(sender.call("GET", pkg + "?op=upload").body).get(), "id"), "scripted");
    // The exact method wins over "*"; clearing it leaves "*".
    server->script("GET", pkg, Rule::close());
    Answer closed = sender.call("GET", pkg + "?op=upload");
    // The server closes without sending a byte. Each call opens a new connection, so libcurl
    // reports this at once; on a reused connection it could retry by itself.
    EXPECT_EQ(closed.code, CURLE_GOT_NOTHING);
    server->clearScript("GET", pkg);
    EXPECT_EQ(str(parse(sender.call("GET", pkg + "?op=upload").body).get(), "id"), "scripted");
    server->clearScripts();
    EXPECT_EQ(str(parse(sender.call("GET", pkg + "?op=upload").body).get(), "id"), "p1");

    // A short delay, then the real answer; other paths are not affected.
    server->script("POST", kApi + "active_app", Rule::delay(50));
    EXPECT_EQ(str(parse(sender.call("POST", kApi + "active_app", "{}").body).get(), "user_id"), "u1");
    // The rule is on the decoded path.
    server->script("GET", kApi + "packages/p1", Rule::fixed(299, "{}"));
    // The script was set for packages/p1 and the request asks for p%31, so 299 shows that decoding
    // comes before the rule is looked up.
    EXPECT_EQ(sender.call("GET", kApi + "packages/p%31?op=upload").status, 299);
}

TEST_P(DevServerApi, DelayPastTheClientTimeout)
{
    // The delay is 15 times the 200 ms that the impatient client allows, so the timeout is certain
    // to come first and the server is still waiting when the next request arrives.
    server->script("GET", kApi + "files/f1", Rule::delay(3000));
    Client impatient = sender;
    impatient.timeoutMs = 200;
    EXPECT_EQ(impatient.call("GET", kApi + "files/f1?op=upload").code, CURLE_OPERATION_TIMEDOUT);
    // Others are served while that one waits.
    EXPECT_EQ(str(parse(sender.call("GET", kApi + "files/f2?op=upload").body).get(), "id"), "f2");
}

TEST_P(DevServerApi, StopEndsADelayedAnswer)
{
    // The server would wait ten minutes and the client gives up after five, so the test ends
    // quickly only if stop breaks off the delay.
    server->script("GET", kApi + "packages/p1", Rule::delay(600000));
    std::atomic<int> code{-1};
    std::thread t([&] {
        Client c = sender;
        c.timeoutMs = 300000;
        code = c.call("GET", kApi + "packages/p1?op=upload").code;
    });
    // Waits until the request is in the log. Stopping earlier could hit a connection that was not
    // yet made, and the delayed answer would go untested.
    while (server->requestCount("GET", kApi + "packages/p1") == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server->stop();
    // Joining first means that the client has stored its result before code is read.
    t.join();
    EXPECT_NE(code.load(), CURLE_OK);
    EXPECT_FALSE(server->running());
    server->stop();  // idempotent
}

TEST_P(DevServerApi, BodyCapIsRefused)
{
    // Uses its own server because the cap is set in the options. The body is 4004 bytes against a
    // cap of 1024.
    Options o;
    o.https = GetParam();
    o.maxBodyBytes = 1024;
    DevServer small(o);
    ASSERT_TRUE(small.start());
    ASSERT_TRUE(small.addUser("u1", "alice", "t"));
    Client c{small.baseUrl(), small.caFile(), "t"};
    std::string big = "[\"" + std::string(4000, 'a') + "\"]";
    // With a length the server can refuse from the header alone. A chunked body has none, so the
    // cap must also hold while the body is being read.
    for (bool chunked : {false, true}) {
        c.chunked = chunked;
        Answer a = c.call("DELETE", kApi + "packages", big);
        // The client must receive the 413 as a complete answer, not as a connection reset in the
        // middle of its upload.
        ASSERT_EQ(a.code, CURLE_OK) << chunked;
        EXPECT_EQ(a.status, 413) << chunked;
        EXPECT_EQ(errnoOf(a), kErrBodyTooLarge) << chunked;
    }
    c.chunked = false;
    EXPECT_EQ(errnoOf(c.call("POST", kApi + "active_app", "{}")), 0);
}

TEST(DevServerHttps, CertificateIsCheckedAgainstTheTestCa)
{
    Options o;
    o.https = true;
    DevServer s(o);
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.addUser("u1", "alice", "t"));
    struct stat st;
    ASSERT_EQ(stat(s.caFile().c_str(), &st), 0);
    Client withCa{s.baseUrl(), s.caFile(), "t"};
    EXPECT_EQ(errnoOf(withCa.call("POST", kApi + "active_app", "{}")), 0);
    // The client checks the host name too, so this passes only if the certificate covers
    // localhost.
    Client byName{"https://localhost:" + std::to_string(s.port()), s.caFile(), "t"};
    EXPECT_EQ(errnoOf(byName.call("POST", kApi + "active_app", "{}")), 0);
    // With an empty ca the default store is used, which does not know the test CA, so the
    // handshake has to fail.
    Client systemStore{s.baseUrl(), "", "t"};
    EXPECT_EQ(systemStore.call("POST", kApi + "active_app", "{}").code, CURLE_PEER_FAILED_VERIFICATION);
    // Plain HTTP sent to the TLS port must not get a successful answer. Whether the server replies
    // or hangs up is left open, since errnoOf gives -1 when there is no JSON.
    Client plain{"http://127.0.0.1:" + std::to_string(s.port()), "", "t"};
    EXPECT_NE(errnoOf(plain.call("POST", kApi + "active_app", "{}")), 0);
}

// Two processes share one server folder: what one writes the other serves.
TEST(DevServerStore, SharedWithAnotherWriter)
{
    TempDir root;
    Options o;
    o.storeRoot = root.path;
    DevServer s(o);
    ASSERT_TRUE(s.start());
    char dir[4096];
    // The folder is derived from the root, host and port, so it can only be asked for after start
    // has settled the port. The host is written localhost here and must lead to the same folder
    // the server uses.
    ASSERT_EQ(hks_server_dir(root.path.c_str(), "localhost", s.port(), dir, sizeof dir), 0);
    EXPECT_EQ(s.storeDir(), dir);

    sqlite3 *db = nullptr;
    // A second connection to the same database, held open while the server runs. Rows written here
    // must be visible to the server without a restart, and its changes visible here.
    ASSERT_EQ(hks_open(dir, &db), 0);
    ASSERT_EQ(hks_put_user(db, "lib-user", "dave", "lib-token"), 0);
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO packages(id, title, sender, files_num) VALUES('lp', 'from the library', "
                           "'lib-user', 1);"
                           "INSERT INTO files(id, package_id, name, size) VALUES('lf', 'lp', 'x', 9);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    Client c{s.baseUrl(), "", "lib-token"};
    EXPECT_EQ(str(parse(c.call("GET", kApi + "packages/lp?op=upload").body).get(), "title"), "from the library");
    // The parsed tree is a temporary that lives until the end of this statement, long enough for
    // idsOf to copy the ids out.
    EXPECT_EQ(idsOf(cJSON_GetObjectItemCaseSensitive(
                  parse(c.call("GET", kApi + "packages/lp/files?op=upload&page_size=200&page_num=1").body).get(),
                  "files")),
              std::vector<std::string>{"lf"});
    EXPECT_EQ(errnoOf(c.call("DELETE", kApi + "packages", R"(["lp"])")), 0);
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT is_deleted FROM packages WHERE id = 'lp'", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    sqlite3_finalize(st);
    hks_close(db);

    // A second server on the exact folder sees the same state.
    s.stop();
    Options exact;
    // storeDir names the folder itself, where storeRoot would have the server derive one from its
    // port. The deletion made through the first server must still be there.
    exact.storeDir = dir;
    DevServer again(exact);
    ASSERT_TRUE(again.start());
    EXPECT_EQ(again.packageDeleted("lp"), 1);
}

TEST(DevServerStore, HelpersRefuseBadInput)
{
    DevServer s;
    EXPECT_FALSE(s.addUser("u", "a", "t")) << "no store before start";
    ASSERT_TRUE(s.start());
    EXPECT_FALSE(s.start());
    // Ids with a slash are refused, and so are an empty token, the id ".." and "../escape" below.
    EXPECT_FALSE(s.addUser("a/b", "a", "t"));
    EXPECT_FALSE(s.addUser("u", "a", ""));
    EXPECT_TRUE(s.addUser("u", "a", "t"));
    EXPECT_TRUE(s.addUser("v", "b", "t"));  // the token moves to v
    Package p;
    p.id = "..";
    EXPECT_FALSE(s.addPackage(p));
    p.id = "ok";
    EXPECT_TRUE(s.addPackage(p));
    // The id is already in use, so adding it again fails.
    EXPECT_FALSE(s.addPackage(p));
    File f;
    f.id = "f";
    f.packageId = "missing";
    // A file needs an existing package, and a valid file id does not make up for a missing one.
    EXPECT_FALSE(s.addFile(f));
    f.packageId = "ok";
    f.id = "../escape";
    EXPECT_FALSE(s.addFile(f));
    EXPECT_FALSE(s.setPackageDeleted("missing", true));
    EXPECT_FALSE(s.setFileComplete("missing", true));
    // -1 tells an unknown package from 0, not deleted, and 1, deleted.
    EXPECT_EQ(s.packageDeleted("missing"), -1);
    Client c{s.baseUrl(), "", "t"};
    EXPECT_EQ(str(parse(c.call("POST", kApi + "active_app", "{}").body).get(), "user_id"), "v");
    // Taken before stop, because the folder has to be looked for once the server has removed it.
    std::string dir = s.storeDir();
    s.stop();
    struct stat st;
    EXPECT_NE(stat(dir.c_str(), &st), 0) << "the temporary store is removed";
}

TEST(DevServerConfig, LoadsUsersAndProjects)
{
    TempDir tmp;
    std::string file = tmp.path + "/users.ini";
    // Lines before the first heading are users. The text mixes a comment, an empty line, a CRLF
    // ending, tabs and extra blanks, and returns to [users] after [projects]. The temporary stream
    // closes at the end of the statement, so the file is complete before loadConfig reads it.
    std::ofstream(file) << "# users\n\nu1 alice tok-1\r\n  u2\tbob  tok-2  \n[projects]\npr1 The First Project\n"
                           "[users]\nu3 carol tok-3\n";
    std::string why;
    ASSERT_TRUE(loadConfig(tmp.path + "/srv", file, &why)) << why;
    Options o;
    o.storeDir = tmp.path + "/srv";
    DevServer s(o);
    ASSERT_TRUE(s.start());
    Package p;
    p.id = "p";
    p.projectId = "pr1";
    p.sender = "u3";
    ASSERT_TRUE(s.addPackage(p));
    for (const char *tok : {"tok-1", "tok-2"})
        EXPECT_EQ(errnoOf(Client{s.baseUrl(), "", tok}.call("POST", kApi + "active_app", "{}")), 0) << tok;
    // Shows two things at once: the user from the second [users] section is known, and a project
    // name keeps its blanks, unlike the user fields, which are split at them.
    EXPECT_EQ(str(parse(Client{s.baseUrl(), "", "tok-3"}.call("GET", kApi + "packages/p?op=upload").body).get(),
                  "project_name"),
              "The First Project");

    struct Bad {
        const char *text;
        const char *where;
    } bad[] = {
        {"u1 alice\n", ":1:"},
        {"u1 alice tok extra\n", ":1:"},
        {"ok a t\n[groups]\n", ":2:"},
        {"ok a t\nbad/id a t\n", ":2:"},
    };
    for (const Bad &b : bad) {
        std::ofstream(file) << b.text;
        EXPECT_FALSE(loadConfig(tmp.path + "/srv2", file, &why)) << b.text;
        EXPECT_NE(why.find(b.where), std::string::npos) << why;
    }
    EXPECT_FALSE(loadConfig(tmp.path + "/srv2", tmp.path + "/missing.ini", &why));
}

// ---- the program -------------------------------------------------------------

struct Child {
    // Above zero only while there is a child to wait for. stop and run set it back to -1 after
    // waiting, so the destructor cannot signal a process that later got the same id.
    pid_t pid = -1;
    FILE *out = nullptr;

    // Starts the program with its standard output on a pipe that line reads. If fork fails, pid is
    // -1 and the result is false. If the program cannot be executed, spawn still succeeds and the
    // child exits with 127.
    bool spawn(const std::vector<std::string> &args)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            std::vector<char *> argv;
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // _exit skips the exit handlers and stream buffers copied from the test process, which
            // must not run a second time in the child.
            _exit(127);
        }
        // The parent must give up its write end, or fgets would wait for ever once the child is
        // gone.
        close(fds[1]);
        out = fdopen(fds[0], "r");
        return pid > 0 && out;
    }
    // Blocks until the child has printed a line or closed its output; the latter gives an empty
    // string. Tests use it to wait until the server has announced its port.
    std::string line()
    {
        char buf[4096];
        if (!out || !std::fgets(buf, sizeof buf, out))
            return std::string();
        std::string s = buf;
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        return s;
    }
    int stop(int sig = SIGTERM)
    {
        if (pid <= 0)
            return -1;
        kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        // A child killed by the signal gives -1, so a result of 0 means that the program caught
        // the signal and exited normally.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // When an ASSERT leaves a test early, this kills and reaps the server so that it does not
    // outlive the test.
    ~Child()
    {
        if (pid > 0)
            stop(SIGKILL);
        if (out)
            std::fclose(out);
    }
};

// For commands that end by themselves: waits without sending a signal. Their output is not read,
// so it has to fit into the pipe.
int run(const std::vector<std::string> &args)
{
    Child c;
    if (!c.spawn(args))
        return -1;
    int status = 0;
    waitpid(c.pid, &status, 0);
    c.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DevServerProgram, ServesTheStoreRootAndStopsOnSignal)
{
    for (bool https : {false, true}) {
        TempDir tmp;
        std::string users = tmp.path + "/users.ini";
        std::ofstream(users) << "u1 alice tok-1\n";
        std::vector<std::string> args = {DEVSERVER_BINARY, "--store", tmp.path + "/root", "--users", users};
        if (https)
            args.push_back("--https");
        Child c;
        ASSERT_TRUE(c.spawn(args));
        std::string ca;
        std::string line = c.line();
        // With HTTPS the program prints the path of its CA file before the port line; the client
        // needs that path to accept the certificate.
        if (https) {
            ASSERT_EQ(line.rfind("ca ", 0), 0u) << line;
            ca = line.substr(3);
            line = c.line();
        }
        ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
        int port = std::atoi(line.c_str() + 5);
        ASSERT_GT(port, 0);
        Client client{std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port), ca, "tok-1"};
        EXPECT_EQ(str(parse(client.call("POST", kApi + "active_app", "{}").body).get(), "user_id"), "u1");
        char dir[4096];
        // Computes the folder from the outside, with the port the program reported, to show that
        // both arrive at the same place below the root.
        ASSERT_EQ(hks_server_dir((tmp.path + "/root").c_str(), "127.0.0.1", port, dir, sizeof dir), 0);
        struct stat st;
        EXPECT_EQ(stat((std::string(dir) + "/store.db").c_str(), &st), 0);
        EXPECT_EQ(c.stop(SIGTERM), 0);
    }
}

TEST(DevServerProgram, AddUserAndProjectCommands)
{
    TempDir tmp;
    std::string dir = tmp.path + "/srv";
    // Works without a running server. The user stays in the folder and is what the server started
    // at the end of this test has to find.
    EXPECT_EQ(run({DEVSERVER_BINARY, "add-user", "--store-dir", dir, "u9", "zed", "tok-9"}), 0);
    // Below a root the folder depends on the port, so the command needs --port as well.
    EXPECT_EQ(run({DEVSERVER_BINARY, "add-project", "--store", tmp.path + "/root", "--port", "4567", "pr", "Name"}), 0);
    char rootDir[4096];
    ASSERT_EQ(hks_server_dir((tmp.path + "/root").c_str(), "127.0.0.1", 4567, rootDir, sizeof rootDir), 0);
    struct stat st;
    EXPECT_EQ(stat((std::string(rootDir) + "/store.db").c_str(), &st), 0);

    // Exit code 2 is for a wrong command line: a missing argument, --store without a port, a port
    // above 65535, an unknown option, or both store options together. Code 1 means the command
    // line was fine but the id was refused.
    struct Case {
        std::vector<std::string> args;
        int rc;
    } cases[] = {
        {{DEVSERVER_BINARY, "add-user", "--store-dir", dir, "u9", "zed"}, 2},
        {{DEVSERVER_BINARY, "add-user", "--store", tmp.path, "u9", "zed", "t"}, 2},
        {{DEVSERVER_BINARY, "add-user", "--store-dir", dir, "bad/id", "zed", "t"}, 1},
        {{DEVSERVER_BINARY, "--port", "70000", "--store-dir", dir}, 2},
        {{DEVSERVER_BINARY, "--bogus"}, 2},
        {{DEVSERVER_BINARY, "--store", tmp.path, "--store-dir", dir}, 2},
    };
    for (const Case &c : cases) {
        std::string joined;
        for (const std::string &a : c.args)
            joined += a + " ";
        EXPECT_EQ(run(c.args), c.rc) << joined;
    }

    Child c;
    ASSERT_TRUE(c.spawn({DEVSERVER_BINARY, "--store-dir", dir}));
    std::string line = c.line();
    ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
    // Skips the five characters of "port " and uses the rest of the line as the port.
    Client client{"http://127.0.0.1:" + line.substr(5), "", "tok-9"};
    EXPECT_EQ(str(parse(client.call("POST", kApi + "active_app", "{}").body).get(), "account"), "zed");
    // SIGINT has to end the program as cleanly as SIGTERM does in the test above.
    EXPECT_EQ(c.stop(SIGINT), 0);
}

}  // namespace
