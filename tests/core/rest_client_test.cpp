/*
 * Runs the REST client against a development server on this machine and checks three things: the
 * request the server logged, the records the client filled, and the code it returned. The Rest
 * fixture starts a new server for each test, over HTTP and again over HTTPS, stores two users, one
 * package and three files, and then empties the request log. Scripted rules replace the server's
 * answer on a path to provoke failures. The client's CA file and timeout are process-wide, so
 * tests that change them, or TearDown, must put them back. The last tests use no fixture: one
 * checks certificate trust, the other the address and encoding helpers.
 */
#include "core/base/rest_client.h"
#include "core/base/rest_http.h"

#include "dev_server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

using velbrook::devserver::DevServer;
using velbrook::devserver::LoggedRequest;
using velbrook::devserver::Options;
using velbrook::devserver::Rule;

// Used both in the session and for user u1 on the server, so the two sides agree on who is
// calling.
constexpr char kToken[] = "tok-secret-1";
constexpr char kAppKey[] = "FEEDFACE00000000FEEDFACE00000000";

// Tests depend on these values: language 1 must appear as "zh-cn" and time zone -8 as "-8" in the
// headers. Each call returns a new object, so a test may change its copy.
AppSession Session()
{
    AppSession s;
    s.token = kToken;
    s.language = 1;
    s.time_zone = -8;
    s.os_type = 0;
    s.os_detail = "Linux6.1";
    s.app_version = "1.0.14";
    s.app_id = "{D208FB86-0DFB-4879-8FB0-599BDDB9FF79}";
    s.app_key = kAppKey;
    s.device_uuid = "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4";
    s.compatibility = 3;
    return s;
}

// Runs the suite over plain HTTP and over HTTPS with the server's test CA.
class Rest : public ::testing::TestWithParam<bool> {
protected:
    // The server object is created before the first ASSERT. TearDown runs even when SetUp fails,
    // and it calls stop() through srv_.
    void SetUp() override
    {
        Options o;
        o.https = GetParam();
        srv_ = std::make_unique<DevServer>(o);
        std::string error;
        ASSERT_TRUE(srv_->start(&error)) << error;
        // The client has to know the test CA before the first HTTPS request. It is set in the HTTP
        // runs as well, where no certificate is checked.
        SetRestCaFile(srv_->caFile());
        ASSERT_TRUE(srv_->addUser("u1", "alice", kToken));
        ASSERT_TRUE(srv_->addUser("u2", "bob", "tok-2"));
        velbrook::devserver::Package p;
        p.id = "p1";
        p.projectId = "pr1";
        p.projectName = "Project";
        p.title = "Title";
        p.notes = "Notes";
        p.createAt = 1700000000;
        // Above 2^32 = 4294967296, so a size squeezed through 32 bits anywhere on the way would
        // show.
        p.size = 5000000000;
        p.sender = "u1";
        p.receivers = {"u2"};
        ASSERT_TRUE(srv_->addPackage(p));
        // Three files of three bytes each. The expected files_num of 3, the total of 3 and the
        // file size of 3 in the tests come from here.
        for (const char* id : {"f1", "f2", "f3"}) {
            velbrook::devserver::File f;
            f.id = id;
            f.packageId = "p1";
            f.name = std::string(id) + ".txt";
            f.content = "abc";
            f.path = "/";
            f.absPath = std::string("/home/alice/") + id;
            ASSERT_TRUE(srv_->addFile(f));
        }
        // Leaves the log empty at the start of a test, because Only() expects exactly one request.
        srv_->clearRequests();
    }
    void TearDown() override
    {
        srv_->stop();
        SetRestCaFile("");
        SetRestTimeoutMs(0);
    }
    int https() const { return GetParam() ? 1 : 0; }
    int port() const { return srv_->port(); }
    // Returns the single logged request. EXPECT is used because ASSERT cannot stand in a function
    // that returns a value, and the blank request keeps back() from being called on an empty list.
    LoggedRequest Only()
    {
        auto all = srv_->requests();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? LoggedRequest{} : all.back();
    }
    std::unique_ptr<DevServer> srv_;
};

// The client's five headers, in order, among whatever libcurl adds.
std::vector<std::string> OwnHeaders(const LoggedRequest& r)
{
    // Header names are compared in lower case because HTTP ignores their case. Values are kept as
    // sent, and the order received is kept too, so comparing the result also checks the order.
    std::vector<std::string> out;
    for (const auto& h : r.headers) {
        std::string name = h.first;
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The cast to unsigned char in the loop above keeps tolower defined for negative char
        // values. Names outside these five are skipped, since the HTTP library adds headers of its
        // own.
        if (name == "content-type" || name == "x-us-authtype" || name == "x-us-token" ||
            name == "accept-language" || name == "time-zone")
            out.push_back(name + ":" + h.second);
    }
    return out;
}

// Sends one request per client function and compares what arrived. The calls' results are ignored
// here, as answers have their own tests below. The number 0 must become op=upload in the address
// and 1 op=download.
TEST_P(Rest, EveryRequestPathMethodHeadersAndBody)
{
    const AppSession s = Session();
    PackageStat_t pkg;
    FileStat_t file;
    std::vector<FileStat_t> files;
    int total = 0;
    struct Case {
        const char* name;
        std::function<int()> call;
        const char* method;
        std::string target;
        std::string bodyHas;  // "" : no body
    };
    // Body fragments are matched byte for byte, including the tab after the colon, so a change in
    // JSON formatting fails here even if the data stays the same.
    const Case cases[] = {
        {"Active", [&] { return Active(https(), "127.0.0.1", port(), s); }, "POST",
         "/halvo/api/v1/active_app", "\"app_key\":\t\"" + std::string(kAppKey) + "\""},
        {"ResetDownloadPKG", [&] { return ResetDownloadPKG(https(), "127.0.0.1", port(), s, "p1"); },
         "POST", "/halvo/api/v1/packages/p1/transfer", "\"op\":\t\"download\""},
        {"GetPackageInfo up", [&] { return GetPackageInfo(https(), "127.0.0.1", port(), s, 0, "p1", &pkg); },
         "GET", "/halvo/api/v1/packages/p1?op=upload", ""},
        {"GetPackageInfo down", [&] { return GetPackageInfo(https(), "127.0.0.1", port(), s, 1, "p1", &pkg); },
         "GET", "/halvo/api/v1/packages/p1?op=download", ""},
        {"GetFileInfo", [&] { return GetFileInfo(https(), "127.0.0.1", port(), s, 1, "f2", &file); },
         "GET", "/halvo/api/v1/files/f2?op=download", ""},
        {"GetPackageFileInfos",
         [&] { return GetPackageFileInfos(https(), "127.0.0.1", port(), s, 0, "p1", 3, 200, &total, files); },
         "GET", "/halvo/api/v1/packages/p1/files?op=upload&page_size=200&page_num=3", ""},
        {"GetFileInfos", [&] { return GetFileInfos(https(), "127.0.0.1", port(), s, 0, {"f1", "f3"}, files); },
         "POST", "/halvo/api/v1/files_bunch/get", "\"fileids\":\t[\"f1\", \"f3\"]"},
        {"ReportTransferInterrupt",
         [&] { return ReportTransferInterrupt(https(), "127.0.0.1", port(), s, "p1", "upload", 7); },
         "POST", "/halvo/api/v1/transfer_error", "\"errno\":\t7"},
        {"DeletePkgs", [&] { return DeletePkgs(https(), "127.0.0.1", port(), s, {"p1"}); },
         "DELETE", "/halvo/api/v1/packages", "[\"p1\"]"},
    };
    const std::vector<std::string> wantHeaders = {
        "content-type:application/json", "x-us-authtype:1", std::string("x-us-token:") + kToken,
        "accept-language:zh-cn", "time-zone:-8"};
    for (const Case& c : cases) {
        // Without this, Only() would see the requests of the earlier cases as well.
        srv_->clearRequests();
        c.call();
        const LoggedRequest r = Only();
        EXPECT_EQ(r.method, c.method) << c.name;
        EXPECT_EQ(r.target, c.target) << c.name;
        EXPECT_EQ(OwnHeaders(r), wantHeaders) << c.name;
        if (c.bodyHas.empty())
            EXPECT_EQ(r.body, "") << c.name;
        else
            EXPECT_NE(r.body.find(c.bodyHas), std::string::npos) << c.name << ": " << r.body;
    }
}

// For a language number it has no text for, the client leaves the header out instead of sending it
// empty, and the other four keep their order. A positive time zone is sent without a plus sign.
TEST_P(Rest, LanguageOutsideRangeSendsNoAcceptLanguage)
{
    AppSession s = Session();
    s.language = 3;
    s.time_zone = 5;
    PackageStat_t pkg;
    EXPECT_EQ(GetPackageInfo(https(), "127.0.0.1", port(), s, 0, "p1", &pkg), 0);
    const std::vector<std::string> want = {"content-type:application/json", "x-us-authtype:1",
                                           std::string("x-us-token:") + kToken, "time-zone:5"};
    EXPECT_EQ(OwnHeaders(Only()), want);
}

TEST_P(Rest, AnswersFillTheRecords)
{
    const AppSession s = Session();
    PackageStat_t pkg;
    // The record is filled with a non-zero byte first, so a field the client forgets to write
    // cannot pass as an empty string or a zero.
    std::memset(&pkg, 0x77, sizeof pkg);
    ASSERT_EQ(GetPackageInfo(https(), "127.0.0.1", port(), s, 0, "p1", &pkg), 0);
    EXPECT_STREQ(pkg.id, "p1");
    EXPECT_STREQ(pkg.project_id, "pr1");
    EXPECT_STREQ(pkg.title, "Title");
    EXPECT_STREQ(pkg.notes, "Notes");
    EXPECT_EQ(pkg.create_at, 1700000000);
    EXPECT_EQ(pkg.size, 5000000000);
    EXPECT_EQ(pkg.files_num, 3);

    FileStat_t f;
    ASSERT_EQ(GetFileInfo(https(), "127.0.0.1", port(), s, 0, "f2", &f), 0);
    EXPECT_STREQ(f.id, "f2");
    EXPECT_STREQ(f.name, "f2.txt");
    EXPECT_STREQ(f.abs_path, "/home/alice/f2");
    EXPECT_STREQ(f.package_id, "p1");
    EXPECT_EQ(f.size, 3);

    std::vector<FileStat_t> files;
    // Starts at a value no answer gives, so the 3 checked below must come from the server.
    int total = -1;
    ASSERT_EQ(GetPackageFileInfos(https(), "127.0.0.1", port(), s, 0, "p1", 1, 2, &total, files), 0);
    EXPECT_EQ(total, 3);
    ASSERT_EQ(files.size(), 2u);
    // Pages count from 1. With size 2 the first page brings two of the three files and the second
    // brings f3, which goes behind them: 2 + 1 = 3.
    ASSERT_EQ(GetPackageFileInfos(https(), "127.0.0.1", port(), s, 0, "p1", 2, 2, &total, files), 0);
    ASSERT_EQ(files.size(), 3u);  // appended
    EXPECT_STREQ(files[2].id, "f3");

    // Emptied by hand because the client may add to the list it is given, as the paged calls above
    // do.
    files.clear();
    ASSERT_EQ(GetFileInfos(https(), "127.0.0.1", port(), s, 0, {"f3", "f1"}, files), 0);
    ASSERT_EQ(files.size(), 2u);

    EXPECT_EQ(ResetDownloadPKG(https(), "127.0.0.1", port(), s, "p1"), 0);
    EXPECT_EQ(ReportTransferInterrupt(https(), "127.0.0.1", port(), s, "p1", "upload", 7), 0);
    // The server keeps reported errors, so this checks that the single report arrived with its
    // operation and number, and with an empty message.
    const auto errors = srv_->transferErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].operation, "upload");
    EXPECT_EQ(errors[0].err, 7);
    EXPECT_EQ(errors[0].errmsg, "");
    EXPECT_EQ(Active(https(), "127.0.0.1", port(), s), 0);
}

// Separates the kinds of failure: an errno in the answer is returned as it is, an answer that is
// not JSON gives 1, and a disabled or deleted package gives 171.
TEST_P(Rest, ServerErrnoNonJsonAndGonePackages)
{
    const AppSession s = Session();
    PackageStat_t pkg;
    // Marks the record so that the check of pkg.id[0] below can tell whether a failed call wrote
    // to it.
    std::memset(&pkg, 0x11, sizeof pkg);
    // The rule names the path without the query and still applies to the request, which ends in
    // ?op=upload. The HTTP status is 200, so the failure is visible in the body alone.
    srv_->script("GET", "/halvo/api/v1/packages/p1", Rule::fixed(200, "{\"errno\":147}"));
    EXPECT_EQ(GetPackageInfo(https(), "127.0.0.1", port(), s, 0, "p1", &pkg), 147);
    srv_->script("GET", "/halvo/api/v1/packages/p1", Rule::nonJson(500));
    EXPECT_EQ(GetPackageInfo(https(), "127.0.0.1", port(), s, 0, "p1", &pkg), 1);
    srv_->script("GET", "/halvo/api/v1/packages/p1",
                 Rule::fixed(200, "{\"id\":\"p1\",\"is_disable\":true}"));
    EXPECT_EQ(GetPackageInfo(https(), "127.0.0.1", port(), s, 0, "p1", &pkg), 171);
    EXPECT_EQ(static_cast<unsigned char>(pkg.id[0]), 0x11);  // untouched by every failure
    // An errno of 0 counts as success, and now the record is filled.
    srv_->script("GET", "/halvo/api/v1/packages/p1", Rule::fixed(200, "{\"errno\":0,\"id\":\"p1\"}"));
    EXPECT_EQ(GetPackageInfo(https(), "127.0.0.1", port(), s, 0, "p1", &pkg), 0);
    EXPECT_STREQ(pkg.id, "p1");
    // Removes the scripts so that the server's real endpoint answers the next requests.
    srv_->clearScripts();

    // The store's own deleted flag, as the real endpoint reports it.
    ASSERT_TRUE(srv_->setPackageDeleted("p1", true));
    EXPECT_EQ(GetPackageInfo(https(), "127.0.0.1", port(), s, 0, "p1", &pkg), 171);
    ASSERT_TRUE(srv_->setPackageDeleted("p1", false));

    // A real server errno: an unknown file.
    FileStat_t f;
    EXPECT_EQ(GetFileInfo(https(), "127.0.0.1", port(), s, 0, "nope", &f),
              velbrook::devserver::kErrNoFile);

    // files_bunch: an errno object, and a non-JSON page.
    std::vector<FileStat_t> files;
    srv_->script("POST", "/halvo/api/v1/files_bunch/get", Rule::fixed(200, "{\"errno\":1147}"));
    EXPECT_EQ(GetFileInfos(https(), "127.0.0.1", port(), s, 0, {"f1"}, files), 1147);
    srv_->script("POST", "/halvo/api/v1/files_bunch/get", Rule::nonJson(500));
    EXPECT_EQ(GetFileInfos(https(), "127.0.0.1", port(), s, 0, {"f1"}, files), 1);
    // A failed listing must leave the caller's total alone, hence a start value that is easy to
    // recognise.
    int total = 42;
    srv_->script("GET", "/halvo/api/v1/packages/p1/files", Rule::nonJson(502));
    EXPECT_EQ(GetPackageFileInfos(https(), "127.0.0.1", port(), s, 0, "p1", 1, 200, &total, files), 1);
    EXPECT_EQ(total, 42);
    // Still empty after three failed calls that were given this list, so no failure adds entries.
    EXPECT_TRUE(files.empty());

    // The functions that do not read the answer succeed on any answer.
    for (const char* path : {"/halvo/api/v1/active_app", "/halvo/api/v1/packages/p1/transfer",
                             "/halvo/api/v1/transfer_error", "/halvo/api/v1/packages"})
        srv_->script("*", path, Rule::nonJson(500));
    // These four return 0 even for an error page, since just the transport decides. A broken
    // connection does make Active fail, as SecretsNeverPrinted shows.
    EXPECT_EQ(Active(https(), "127.0.0.1", port(), s), 0);
    EXPECT_EQ(ResetDownloadPKG(https(), "127.0.0.1", port(), s, "p1"), 0);
    EXPECT_EQ(ReportTransferInterrupt(https(), "127.0.0.1", port(), s, "p1", "upload", 1), 0);
    EXPECT_EQ(DeletePkgs(https(), "127.0.0.1", port(), s, {"p1"}), 0);
}

// The answer is held back for 5000 ms against a limit of 400 ms, so the client gives up first. 28
// is libcurl's code for a timeout, passed through unchanged.
TEST_P(Rest, Timeout)
{
    SetRestTimeoutMs(400);
    srv_->script("GET", "/halvo/api/v1/packages/p1", Rule::delay(5000));
    PackageStat_t pkg;
    EXPECT_EQ(GetPackageInfo(https(), "127.0.0.1", port(), Session(), 0, "p1", &pkg), 28);
    // Setting 0 does not mean a limit of zero: it brings back the default, as the next line
    // checks.
    SetRestTimeoutMs(0);
    EXPECT_EQ(RestTimeoutMs(), kDefaultRestTimeoutMs);
}

// An id must stay one segment of the path, whatever characters it holds. The results are ignored,
// since these ids exist nowhere and the address sent is what counts.
TEST_P(Rest, IdsArePercentEncodedIntoThePath)
{
    const AppSession s = Session();
    PackageStat_t pkg;
    FileStat_t f;
    std::vector<FileStat_t> files;
    int total = 0;
    GetPackageInfo(https(), "127.0.0.1", port(), s, 0, "../files/f1?op=upload#", &pkg);
    // Slash, question mark, equals sign and hash are encoded, so the id can neither change the
    // path nor add a query. The two dots stay, because within a longer segment they have no
    // special meaning.
    EXPECT_EQ(Only().target, "/halvo/api/v1/packages/..%2Ffiles%2Ff1%3Fop%3Dupload%23?op=upload");
    srv_->clearRequests();
    GetFileInfo(https(), "127.0.0.1", port(), s, 0, "..", &f);
    // A segment of nothing but dots is encoded as well. Sent plainly, ".." means the parent folder
    // and could be resolved away before the request leaves.
    EXPECT_EQ(Only().target, "/halvo/api/v1/files/%2E%2E?op=upload");
    srv_->clearRequests();
    GetPackageFileInfos(https(), "127.0.0.1", port(), s, 0, "a b&c", 1, 200, &total, files);
    EXPECT_EQ(Only().target, "/halvo/api/v1/packages/a%20b%26c/files?op=upload&page_size=200&page_num=1");
    srv_->clearRequests();
    ResetDownloadPKG(https(), "127.0.0.1", port(), s, "p/1");
    EXPECT_EQ(Only().target, "/halvo/api/v1/packages/p%2F1/transfer");
}

// Input that does not fit gives 1 before anything is sent: an empty id list, a long token, a long
// id, a long host name. The request log, still empty, proves that nothing went out.
TEST_P(Rest, RequestsThatCannotBeBuiltAreNotSent)
{
    AppSession s = Session();
    PackageStat_t pkg;
    std::vector<FileStat_t> files;
    EXPECT_EQ(DeletePkgs(https(), "127.0.0.1", port(), s, {}), 1);
    // An over-long token would be cut: refused instead.
    s.token = std::string(117, 't');
    EXPECT_EQ(GetPackageInfo(https(), "127.0.0.1", port(), s, 0, "p1", &pkg), 1);
    EXPECT_EQ(Active(https(), "127.0.0.1", port(), s), 1);
    s.token = kToken;
    EXPECT_EQ(GetPackageInfo(https(), "127.0.0.1", port(), s, 0, std::string(1100, 'p'), &pkg), 1);
    EXPECT_EQ(GetPackageInfo(https(), std::string(60, 'd'), port(), s, 0, "p1", &pkg), 1);
    EXPECT_TRUE(srv_->requests().empty());
    // A bad op or https flag leaves no URL: the transport fails on it.
    EXPECT_NE(GetPackageInfo(https(), "127.0.0.1", port(), s, 2, "p1", &pkg), 0);
    EXPECT_NE(GetPackageFileInfos(https(), "127.0.0.1", port(), s, -1, "p1", 1, 1, nullptr, files), 0);
    // Any https flag other than 0 or 1 gives an empty base address, as RestPieces shows for 2, so
    // there is no server to connect to.
    EXPECT_NE(GetFileInfos(7, "127.0.0.1", port(), s, 0, {"f1"}, files), 0);
    EXPECT_TRUE(srv_->requests().empty());
}

TEST_P(Rest, SecretsNeverPrinted)
{
    // The server drops the connection, so the call fails, and the text the client prints in that
    // case is captured.
    srv_->script("*", "/halvo/api/v1/active_app", Rule::close());
    testing::internal::CaptureStdout();
    const int r = Active(https(), "127.0.0.1", port(), Session());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(r, 0);
    // rfind with position 0 can match only at the start, so this checks that the output begins
    // with "request:".
    EXPECT_EQ(out.rfind("request:", 0), 0u) << out;
    EXPECT_NE(out.find("dataField:"), std::string::npos);
    // The field's name stays visible while its value is masked. The two checks after it search the
    // whole output, so the key and the token may not appear elsewhere either.
    EXPECT_NE(out.find("\"app_key\":\t\"***\""), std::string::npos) << out;
    EXPECT_EQ(out.find(kAppKey), std::string::npos);
    EXPECT_EQ(out.find(kToken), std::string::npos);
}

TEST_P(Rest, ConnectionRefused)
{
    // The port is read while the server runs. After stop() nothing listens there, and 7 is
    // libcurl's code for a failed connection. TearDown calls stop() a second time, so it has to
    // allow that.
    const int deadPort = port();
    srv_->stop();
    PackageStat_t pkg;
    EXPECT_EQ(GetPackageInfo(https(), "127.0.0.1", deadPort, Session(), 0, "p1", &pkg), 7);
}

// Runs each TEST_P twice, false for HTTP and true for HTTPS, and names the runs accordingly so
// that a failure shows its transport.
INSTANTIATE_TEST_SUITE_P(Transport, Rest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "https" : "http"; });

TEST(RestTls, UntrustedServerIsRefused)
{
    Options o;
    o.https = true;
    DevServer srv(o);
    ASSERT_TRUE(srv.start());
    srv.addUser("u1", "alice", kToken);
    // Both sources of a CA file are cleared, the setting and the environment variable, because
    // either could make the client accept the test server.
    SetRestCaFile("");
    unsetenv("VELBROOK_CA_FILE");
    PackageStat_t pkg;
    // The system store does not know the test CA.
    EXPECT_EQ(GetPackageInfo(1, "127.0.0.1", srv.port(), Session(), 0, "p1", &pkg), 60);
    // Through the environment variable it is trusted.
    setenv("VELBROOK_CA_FILE", srv.caFile().c_str(), 1);
    EXPECT_EQ(RestCaFile(), srv.caFile());
    // 60 is libcurl's code for a certificate that could not be verified. This line checks just
    // that the refusal is gone, not that the request succeeds.
    EXPECT_NE(GetPackageInfo(1, "127.0.0.1", srv.port(), Session(), 0, "p1", &pkg), 60);
    unsetenv("VELBROOK_CA_FILE");
    // Two calls but one logged request: the first ended during the TLS handshake, before any
    // request or token was sent.
    EXPECT_TRUE(srv.requests().size() == 1u);
}

TEST(RestPieces, BaseAndEncoding)
{
    // Flag 0 gives http and 1 gives https; another value gives an empty string instead of a guess.
    EXPECT_EQ(RestBaseAddress(0, "h", 80), "http://h:80");
    EXPECT_EQ(RestBaseAddress(1, "h", 443), "https://h:443");
    EXPECT_EQ(RestBaseAddress(2, "h", 443), "");
    EXPECT_EQ(PercentEncodePathSegment("Az09-._~"), "Az09-._~");
    // Encoding works on the UTF-8 bytes, so one "ä" becomes the two codes %C3%A4. A percent sign
    // is encoded too, otherwise an id containing "%2F" would be read as a slash.
    EXPECT_EQ(PercentEncodePathSegment("ä/%"), "%C3%A4%2F%25");
    EXPECT_EQ(PercentEncodePathSegment("."), "%2E");
}

}  // namespace
