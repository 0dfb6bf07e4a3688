// Hostile requests, seeded: a table of generators of malformed requests
// (wrong JSON types, truncated and invalid UTF-8 bodies, NUL bytes, deep
// nesting, huge and negative numbers, duplicate keys, over-long strings,
// odd query encodings, bad Content-Length, chunked and slowly sent bodies,
// odd request lines and headers) over every registered route. Each batch
// (one generator) sends every route's request twice: refused (no or a
// wrong key, a foreign Host or Origin), after which nothing may have
// changed; then with the page's key and Origin, after which the server
// must still answer a normal request. VELBROOK_FUZZ_SEED picks another
// seed. Beside it, the edge numbers of every numeric argument against live
// tasks, where they reach the queue, the speed history and the settings.
#include "api_test_support.h"
#include "raw_connection.h"

#include "httpd/body_reader.h"
#include "httpd/httpd_internal.h"
#include "platform/file_chooser.h"
#include "platform/file_reveal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <iterator>
#include <thread>
#include <vector>

namespace {

using Rng = std::mt19937;

struct Route {
    std::string method;
    std::string path;
};

// One generated request. The driver adds Host, Origin, the key and the
// framing unless the generator has set them.
struct Fuzzed {
    std::string method;  // empty: the route's
    std::string target;  // empty: the route's path
    std::string query;   // appended after "?"
    std::vector<std::string> headers;
    std::string body;
    bool ownHost = false;     // the generator's headers carry the Host
    bool ownFraming = false;  // ... and the Content-Length or chunking
    int pieces = 1;           // the body (or the whole request) in this many writes
    int pauseMs = 0;          // between two writes
    bool unfinished = false;  // the request never ends: the server rightly waits
};

int Pick(Rng& rng, int n)
{
    return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(rng));
}

template <typename T, std::size_t N>
const T& PickOf(Rng& rng, const T (&items)[N])
{
    return items[Pick(rng, static_cast<int>(N))];
}

// Every key a route reads from a body or a query; the page's own names.
const char* const kKeys[] = {
    "taskType", "taskId", "pkgId", "fileIds", "taskIds", "fileId", "operation", "index", "start",
    "pageNum", "pageSize", "taskFinish", "folders", "fileNames", "folderNames", "receiverIds",
    "title", "notes", "projectId", "new-task", "protocol", "port", "token", "isForce",
    "browserType", "logLevel", "subDirAccount", "maxUploadBitrate", "maxDownloadBitrate",
    "smallFileUnit", "mergeFileUnit", "maxUploadConcurrentNum", "maxDownloadConcurrentNum",
    "encryptionType", "mtuSize", "treatSmallFileType", "digestMethod", "q5wrBackendType",
    "language", "uploadPlanMode", "downloadPlanMode", "uploadPlanTime", "fileName",
    "lastModifiedTime", "tgPath", "tgName", "pkgSize", "projectID", "ownerID", "receiverIDs",
    "fileSortType", "depth", "isShowHiddenFile", "uploadedOption"};

// Numbers at and beyond every edge a request number can reach.
const char* const kNumbers[] = {
    "-2147483648", "2147483647", "2147483648", "-2147483649", "9223372036854775807",
    "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
    "18446744073709551615", "1e308", "-1e308", "1e400", "-1e400", "4.9e-324", "-0", "0.5",
    "-1", "-2", "0", "1", "3", "99999999999999999999999999999"};

// A short text that names nothing on disk (never a path from the root).
std::string Junk(Rng& rng)
{
    std::string s = "fz";
    const int n = Pick(rng, 12);
    for (int i = 0; i < n; ++i)
        s += static_cast<char>('a' + Pick(rng, 26));
    return s;
}

std::string JsonValue(Rng& rng, int depth = 0)
{
    switch (Pick(rng, depth > 1 ? 5 : 7)) {
    case 0: return PickOf(rng, kNumbers);
    case 1: return "\"" + Junk(rng) + "\"";
    case 2: return Pick(rng, 2) ? "true" : "false";
    case 3: return "null";
    case 4: return Pick(rng, 2) ? "\"upload\"" : "\"download\"";
    case 5: return "[" + JsonValue(rng, depth + 1) + "," + JsonValue(rng, depth + 1) + "]";
    default: return "{\"" + std::string(PickOf(rng, kKeys)) + "\":" + JsonValue(rng, depth + 1) + "}";
    }
}

// A body object of some of the keys with values of any type.
std::string RandomObject(Rng& rng, int members = 6)
{
    std::string s = "{";
    for (int i = 0; i < members; ++i) {
        if (i)
            s += ",";
        s += "\"" + std::string(PickOf(rng, kKeys)) + "\":" + JsonValue(rng);
    }
    return s + "}";
}

// A query of some of the keys, values as given.
std::string QueryOf(Rng& rng, const std::vector<std::string>& values)
{
    std::string q;
    for (const std::string& v : values) {
        if (!q.empty())
            q += "&";
        q += std::string(PickOf(rng, kKeys)) + "=" + v;
    }
    return q;
}

// ---- the generators --------------------------------------------------------

void WrongTypes(Rng& rng, const Route&, Fuzzed& f)
{
    f.body = RandomObject(rng, 10);
    f.query = "taskType=upload&taskFinish=[1]&pageNum={}&pageSize=true&taskId=null&start=\"1\"";
    if (Pick(rng, 3) == 0)
        f.body = PickOf(rng, {"[]", "7", "\"text\"", "null", "true", "[{\"taskType\":\"upload\"}]"});
}

void Truncated(Rng& rng, const Route&, Fuzzed& f)
{
    const std::string whole = RandomObject(rng, 8);
    f.body = whole.substr(0, static_cast<std::size_t>(Pick(rng, static_cast<int>(whole.size()))));
    f.query = "taskType=upl";
}

void InvalidUtf8(Rng& rng, const Route&, Fuzzed& f)
{
    const char* const bad[] = {"\xff\xfe", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80",
                               "\\ud800", "\\udfff\\ud800", "\xe2\x82"};
    f.body = "{\"taskType\":\"upload\",\"taskId\":\"" + std::string(PickOf(rng, bad)) +
             "\",\"fileIds\":[\"" + PickOf(rng, bad) + "\"],\"folders\":[\"" + PickOf(rng, bad) +
             "\"],\"uploadPlanTime\":\"" + PickOf(rng, bad) + "\"}";
    f.query = "taskType=upload&taskId=%ff%fe&pkgId=%c0%80&start=%ed%a0%80";
}

void NulBytes(Rng& rng, const Route&, Fuzzed& f)
{
    f.body = std::string("{\"taskType\":\"upload\",\"taskId\":\"a\0b\",\"index\":1}", 44);
    if (Pick(rng, 2))
        f.body = std::string("\0\0\0{}", 5);
    f.query = "taskType=upload%00x&taskId=%00&pageNum=1%002";
    f.headers.push_back(std::string("X-Nul: a\0b", 10));
}

void DeepNesting(Rng& rng, const Route&, Fuzzed& f)
{
    const int depth = Pick(rng, 2) ? 100000 : 3000;
    if (Pick(rng, 2)) {
        f.body = std::string(static_cast<std::size_t>(depth), '[') +
                 std::string(static_cast<std::size_t>(depth), ']');
    } else {
        std::string s;
        for (int i = 0; i < depth; ++i)
            s += "{\"folders\":";
        s += "1";
        s += std::string(static_cast<std::size_t>(depth), '}');
        f.body = s;
    }
}

void HugeNumbers(Rng& rng, const Route&, Fuzzed& f)
{
    std::string body = "{\"taskType\":\"" + std::string(Pick(rng, 2) ? "upload" : "download") + "\"";
    for (const char* key : kKeys) {
        if (std::string(key) != "taskType")
            body += ",\"" + std::string(key) + "\":" + PickOf(rng, kNumbers);
    }
    f.body = body + "}";
    // Half the time the lowest int, whose predecessor does not exist.
    const auto number = [&rng] { return std::string(Pick(rng, 2) ? "-2147483648" : PickOf(rng, kNumbers)); };
    f.query = "taskType=" + std::string(Pick(rng, 2) ? "upload" : "download") + "&taskFinish=0&pageNum=" +
              number() + "&pageSize=" + number() + "&start=" + number() + "&taskId=" + Junk(rng);
}

void DuplicateKeys(Rng& rng, const Route&, Fuzzed& f)
{
    f.body = "{\"taskType\":\"upload\",\"taskType\":\"download\",\"taskId\":\"" + Junk(rng) +
             "\",\"taskId\":5,\"index\":1,\"index\":-7,\"operation\":\"up\",\"operation\":"
             "\"end\",\"logLevel\":2,\"logLevel\":\"x\",\"fileIds\":[],\"fileIds\":[\"a\"]}";
    f.query = "taskType=download&taskType=upload&pageNum=1&pageNum=-2147483648&pageSize=1";
}

void OverLongStrings(Rng& rng, const Route&, Fuzzed& f)
{
    const std::string big(static_cast<std::size_t>(Pick(rng, 2) ? 1 << 20 : 70000), 'a');
    f.body = "{\"taskType\":\"upload\",\"taskId\":\"" + big + "\",\"fileIds\":[\"" + big +
             "\"],\"uploadPlanTime\":\"" + big + "\",\"title\":\"" + big + "\"}";
    // Far beyond what a request line may hold: refused by the transport.
    f.query = "taskType=upload&taskId=" + std::string(static_cast<std::size_t>(Pick(rng, 40000)), 'q');
}

void OddQueries(Rng& rng, const Route&, Fuzzed& f)
{
    const char* const queries[] = {
        "%zz=%", "taskType=upl%6Fad&taskId=%2e%2e", "=&&=x&taskType", "taskType=upload+&pageNum=+1",
        "taskType=%75pload&pageNum=%2D2147483648&pageSize=1", "a=1;b=2;taskType=upload",
        "taskType=download&taskId=..%2F..%2Fetc", "taskType[]=upload&taskId[x]=1", "%", "&&&&",
        "taskType=upload&taskFinish=0x10&pageNum=1e3&pageSize=010"};
    f.query = PickOf(rng, queries);
    std::vector<std::string> values;
    for (int i = 0; i < 50; ++i)
        values.push_back(Junk(rng));
    if (Pick(rng, 2))
        f.query += "&" + QueryOf(rng, values);
    f.body = RandomObject(rng, 3);
}

void BadContentLength(Rng& rng, const Route&, Fuzzed& f)
{
    const char* const lengths[] = {"abc", "-1", "99999999999999999999", "1e3", "0x10", " 5",
                                   "5 5", "+5", "", "18446744073709551616", "4294967297"};
    f.ownFraming = true;
    f.body = "{\"taskType\":\"upload\"}";
    if (Pick(rng, 3) == 0) {
        // Two lengths that disagree.
        f.headers.push_back("Content-Length: 2");
        f.headers.push_back("Content-Length: " + std::to_string(f.body.size()));
    } else if (Pick(rng, 2) == 0) {
        // Less than announced: the server waits, the client gives up.
        f.headers.push_back("Content-Length: " + std::to_string(f.body.size() + 100));
        f.unfinished = true;
    } else {
        f.headers.push_back("Content-Length: " + std::string(PickOf(rng, lengths)));
    }
}

void Chunked(Rng& rng, const Route&, Fuzzed& f)
{
    f.ownFraming = true;
    f.headers.push_back("Transfer-Encoding: chunked");
    const std::string json = RandomObject(rng, 4);
    switch (Pick(rng, 4)) {
    case 0: {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", json.size());
        f.body = std::string(size) + "\r\n" + json + "\r\n0\r\n\r\n";
        break;
    }
    case 1: f.body = "zz\r\nabc\r\n0\r\n\r\n"; break;
    case 2:
        f.body = "ffffffffffffffff\r\nabc\r\n";
        f.unfinished = true;
        break;
    default:
        f.headers.push_back("Content-Length: 3");
        f.body = "3;ext=1\r\nabc\r\n0\r\nTrailer: x\r\n\r\n";
        break;
    }
    f.pieces = 3;
}

void SlowBodies(Rng& rng, const Route&, Fuzzed& f)
{
    f.body = RandomObject(rng, 5);
    f.query = "taskType=upload&pageNum=2&pageSize=3";
    f.pieces = 6;
    f.pauseMs = 2;
}

void OddRequestLines(Rng& rng, const Route& route, Fuzzed& f)
{
    switch (Pick(rng, 8)) {
    case 0: f.method = "get"; break;
    case 1: f.method = "BREW"; break;
    case 2: f.target = "https://127.0.0.1" + route.path; break;
    case 3: f.target = "/" + route.path; break;
    case 4: f.target = route.path + "%2F.."; break;
    case 5: f.headers.push_back("X-Long: " + std::string(60000, 'h')); break;
    case 6: f.headers.push_back("Bad Header Name: 1"); break;
    default: f.target = route.path + "/"; break;
    }
    f.body = RandomObject(rng, 2);
}

struct Generator {
    const char* name;
    void (*make)(Rng&, const Route&, Fuzzed&);
};

const Generator kGenerators[] = {
    {"wrong JSON types", WrongTypes},
    {"truncated bodies", Truncated},
    {"invalid UTF-8", InvalidUtf8},
    {"NUL bytes", NulBytes},
    {"deep nesting", DeepNesting},
    {"huge and negative numbers", HugeNumbers},
    {"duplicate keys", DuplicateKeys},
    {"over-long strings", OverLongStrings},
    {"odd query encodings", OddQueries},
    {"bad Content-Length", BadContentLength},
    {"chunked bodies", Chunked},
    {"slowly sent bodies", SlowBodies},
    {"odd request lines and headers", OddRequestLines},
};

// ---- the driver ------------------------------------------------------------

enum class Flavour { MissingKey, WrongKey, ForeignHost, ForeignOrigin, Served };

class FuzzTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(env.ok());
        // The answer timeout of the raw client bounds a request the server
        // rightly keeps waiting (a body shorter than announced).
        ASSERT_TRUE(env.Restart(2, 60));
        SetFileChooserSeam({[] { return QStringList(); }, [] { return QString(); }});
        SetRevealLauncher([](const QString&, const QStringList&) { return true; });
        page = env.Page();
        ASSERT_NO_FATAL_FAILURE(Activate());
        WriteFile(QString(env.files() + "/keep/one.txt"), "one");
    }
    // The gate side follows the session on its own thread: the state
    // compared before and after a batch is read once it has caught up.
    void Activate()
    {
        ASSERT_EQ(0, env.Activate(*page, "tok-1").value("error").toInt(-1));
        ASSERT_TRUE(env.portal() == nullptr || env.portal()->WorkThread()->WaitSessionWork(120000));
    }
    void TearDown() override
    {
        SetFileChooserSeam({});
        SetRevealLauncher(nullptr);
    }

    // What no refused request may change: the settings, the task lists,
    // the gates, the user's files and downloads, the session (the
    // keep-alive's events are left out: reading them takes them, and
    // earlier requests' may still come).
    std::string State()
    {
        std::string s;
        for (const char* path : {"options", "task-list?taskType=upload", "task-list?taskType=download",
                                 "task-list?taskFinish=1", "tg-list"})
            s += page->RequestHere("GET", Api(path), "", {}).body + "\n";
        QJsonObject alive = page->RequestHere("POST", Api("keepalive"), "", {}).json();
        alive.remove(QStringLiteral("pkgEvents"));
        alive.remove(QStringLiteral("taskEvents"));
        s += Json(alive) + "\n";
        for (const QString& root : {env.files(), env.downloads()}) {
            for (const auto& e : Snapshot(root))
                s += e.first.toStdString() + "=" + e.second.toStdString() + "\n";
        }
        return s;
    }

    std::string Send(const Route& route, const Fuzzed& f, Flavour flavour)
    {
        const int port = env.port();
        std::string head = (f.method.empty() ? route.method : f.method) + " " +
                           (f.target.empty() ? route.path : f.target) +
                           (f.query.empty() ? "" : "?" + f.query) + " HTTP/1.1\r\n";
        if (!f.ownHost)
            head += flavour == Flavour::ForeignHost ? "Host: attacker.example:" + std::to_string(port) + "\r\n"
                                                    : "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
        head += "Origin: " +
                (flavour == Flavour::ForeignOrigin ? std::string("https://attacker.example") : env.serverOrigin()) +
                "\r\n";
        if (flavour == Flavour::Served || flavour == Flavour::ForeignHost || flavour == Flavour::ForeignOrigin)
            head += "active-key: " + page->key + "\r\n";
        else if (flavour == Flavour::WrongKey)
            head += "active-key: " + std::string(page->key.size(), '0') + "\r\n";
        head += "Content-Type: application/json\r\nConnection: close\r\n";
        for (const std::string& h : f.headers)
            head += h + "\r\n";
        const bool hasBody = route.method != "GET" || !f.body.empty();
        if (!f.ownFraming && hasBody)
            head += "Content-Length: " + std::to_string(f.body.size()) + "\r\n";
        head += "\r\n";

        RawTlsConnection c(port, 3000);
        if (!c.ok())
            return std::string();
        const std::string all = head + f.body;
        const std::size_t step = all.size() / static_cast<std::size_t>(f.pieces) + 1;
        for (std::size_t at = 0; at < all.size(); at += step) {
            if (!c.Send(all.substr(at, step)))
                return std::string();
            if (f.pauseMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(f.pauseMs));
        }
        // A refusal comes at once; a request the server waits to finish is
        // given up soon (the server closes it after its short timeout).
        if (f.unfinished)
            c.SetReadTimeout(100);
        return c.ReadAnswer();
    }

    // A normal request on a new connection, with the page's key.
    bool ServerAnswers()
    {
        ApiClient c(env.port(), env.httpd().CertificateFile().toStdString());
        c.origin = env.serverOrigin();
        const Reply app = c.RequestHere("GET", Api("app"), "", {});
        return app.curlCode == 0 && app.json().value("error").toInt(-1) == 0;
    }

    static ApiEnvOptions WithPortal()
    {
        ApiEnvOptions o;
        o.withPortal = true;
        return o;
    }

    ApiEnv env{WithPortal()};
    std::unique_ptr<ApiClient> page;
};

unsigned Seed()
{
    const char* s = std::getenv("VELBROOK_FUZZ_SEED");
    return s && *s ? static_cast<unsigned>(std::strtoul(s, nullptr, 10)) : 20u;
}

// Whether a body could name the server the client activates with (POST
// active with a body the handler reads keys from): such requests are only
// sent refused, as the tests reach nothing but 127.0.0.1.
bool NamesAServer(const Route& route, const std::string& body)
{
    return route.path == Api("active") && !BodyObject(body.data(), static_cast<int>(body.size())).isEmpty();
}

}  // namespace

TEST_F(FuzzTest, EveryRouteSurvivesHostileRequests)
{
    const unsigned seed = Seed();
    std::printf("fuzz seed %u (VELBROOK_FUZZ_SEED)\n", seed);
    Rng rng(seed);
    std::vector<Route> routes;
    for (const auto& r : RegisteredRoutes())
        routes.push_back({r.first.toStdString(), r.second.toStdString()});
    // The close of the session goes last in each batch.
    std::stable_partition(routes.begin(), routes.end(),
                          [](const Route& r) { return r.path != Api("close-active"); });
    ASSERT_GE(routes.size(), 26u);

    // Bounded in time as well as in count: a slow (sanitized) build does
    // fewer batches rather than run on.
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(60);
    int sent = 0;
    int batches = 0;
    RunBesideEvents([&] {
        for (const Generator& g : kGenerators) {
            if (std::chrono::steady_clock::now() > deadline)
                break;
            SCOPED_TRACE(g.name);
            std::vector<Fuzzed> requests;
            for (const Route& r : routes) {
                Fuzzed f;
                g.make(rng, r, f);
                requests.push_back(f);
            }
            // Refused: nothing changes, and no refusal passes as an answer.
            const std::string before = State();
            for (std::size_t i = 0; i < routes.size(); ++i) {
                const bool open = routes[i].path == Api("app") || routes[i].path == Api("active");
                const Flavour refused = open ? (Pick(rng, 2) ? Flavour::ForeignHost : Flavour::ForeignOrigin)
                                             : static_cast<Flavour>(Pick(rng, 4));
                const std::string answer = Send(routes[i], requests[i], refused);
                ++sent;
                if (AnswerStatus(answer) == 200) {
                    EXPECT_EQ(R"({"error":9})", AnswerBody(answer)) << routes[i].path;
                }
            }
            EXPECT_EQ(before, State());
            // Served with the page's key: anything but a crash or a hang.
            for (std::size_t i = 0; i < routes.size(); ++i) {
                if (NamesAServer(routes[i], requests[i].body))
                    continue;
                Send(routes[i], requests[i], Flavour::Served);
                ++sent;
            }
            ASSERT_TRUE(ServerAnswers());
            std::printf("batch %-30s done at %.1f s\n", g.name,
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            // The batch may have closed the session: open it again.
            ASSERT_NO_FATAL_FAILURE(Activate());
            ++batches;
        }
    });
    std::printf("%d hostile requests in %d of %zu batches\n", sent, batches, std::size(kGenerators));
    EXPECT_GE(batches, 1);
    EXPECT_EQ(0, [] {
        std::lock_guard<std::mutex> lock(g_mutex);
        return g_clientNum;
    }());
}

TEST_F(FuzzTest, ThePageNumberThatOverflowedIsAnEmptyPage)
{
    for (const char* query : {"pageNum=-2147483648&pageSize=1", "pageNum=-2147483648&pageSize=-2147483648",
                              "pageNum=2147483647&pageSize=2147483647", "pageNum=-1&pageSize=2147483647"}) {
        SCOPED_TRACE(query);
        for (const char* type : {"taskType=upload&taskFinish=0", "taskType=download&taskFinish=0",
                                 "taskFinish=1"}) {
            const Reply r = page->Get(Api("task-list?") + type + "&" + query);
            EXPECT_EQ(0, r.json().value("error").toInt(-1)) << r.body;
            EXPECT_TRUE(r.json().value("tasks").toArray().isEmpty() || std::string(type) == "taskFinish=1")
                << r.body;
        }
    }
}

namespace {

// An upload task of a one-file package on the server, not started; its id.
std::string MakeTask(ApiEnv& env, ApiClient& page, const std::string& name)
{
    velbrook::devserver::Package p;
    p.id = "pk" + name;
    p.projectId = "prj";
    p.title = name;
    p.sender = "u1";
    velbrook::devserver::File f;
    f.id = "fl" + name;
    f.packageId = p.id;
    f.name = name + ".bin";
    f.path = "/";
    f.absPath = "/tmp/" + name + ".bin";
    f.content = "x";
    f.complete = false;
    if (!env.server().addPackage(p) || !env.server().addFile(f))
        return std::string();
    const Reply r = page.Post(Api("task"), R"({"taskType":"upload","pkgId":")" + p.id + R"("})");
    return r.json().value("taskId").toString().toStdString();
}

}  // namespace

TEST_F(FuzzTest, EdgeNumbersOnLiveTasks)
{
    const std::string first = MakeTask(env, *page, "edge1");
    const std::string second = MakeTask(env, *page, "edge2");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    ASSERT_TRUE(PumpUntil([&] {
        return page->Get(Api("task-list?taskType=upload")).json().value("totalNum").toInt() == 2;
    }));
    struct Case {
        const char* what;
        std::string path;
        std::string body;
        int error;  // -1: any result code
    };
    const std::string task = R"("taskType":"upload","taskId":")" + second + "\"";
    const Case cases[] = {
        {"index below the queue", "set-task-index", "{" + task + R"(,"index":-2147483648})", 6},
        {"index -1", "set-task-index", "{" + task + R"(,"index":-1})", 6},
        {"index beyond the queue", "set-task-index", "{" + task + R"(,"index":2147483647})", 6},
        {"index in range", "set-task-index", "{" + task + R"(,"index":1})", 0},
        {"unknown move", "move-task", "{" + task + R"(,"operation":"sideways"})", -1},
        {"move to the end", "move-task", "{" + task + R"(,"operation":"end"})", 0},
        {"start beyond the samples", "taskbitrate-list?taskType=upload&taskId=" + first + "&start=2147483647", "", -1},
        {"start below 0", "taskbitrate-list?taskType=upload&taskId=" + first + "&start=-2147483648", "", -1},
        {"bit rate -5 (all 64 bits)", "options", R"({"maxUploadBitrate":-5,"maxDownloadBitrate":9.2e18})", 0},
        {"units at both ends", "options", R"({"smallFileUnit":0,"mergeFileUnit":18446744073709551615})", 0},
        {"limits out of range", "options", R"({"maxUploadConcurrentNum":-2147483648,"mtuSize":2147483648})", -1},
        {"bit rates back to none", "options", R"({"maxUploadBitrate":0,"maxDownloadBitrate":0})", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool get = c.body.empty();
        const Reply r = page->Request(get ? "GET" : "POST", Api(c.path), c.body);
        ASSERT_EQ(200, r.status) << r.body;
        const QJsonValue error = r.json().value("error");
        ASSERT_TRUE(error.isDouble()) << r.body;
        if (c.error >= 0) {
            EXPECT_EQ(c.error, error.toInt()) << r.body;
        }
    }
    // Every page of the two tasks by extreme numbers: the whole list for 0,
    // an empty page for the rest.
    for (const char* paging : {"pageNum=0&pageSize=-2147483648", "pageNum=-2147483648&pageSize=0"}) {
        EXPECT_EQ(2, page->Get(Api("task-list?taskType=upload&") + paging).json().value("tasks").toArray().size());
    }
    for (const char* paging : {"pageNum=-2147483648&pageSize=1", "pageNum=2147483647&pageSize=2147483647",
                               "pageNum=1&pageSize=-1", "pageNum=-1&pageSize=-2147483648"}) {
        const QJsonObject o = page->Get(Api("task-list?taskType=upload&") + paging).json();
        EXPECT_EQ(0, o.value("error").toInt(-1)) << paging;
        EXPECT_EQ(2, o.value("totalNum").toInt()) << paging;
        EXPECT_TRUE(o.value("tasks").toArray().isEmpty()) << paging;
    }
    EXPECT_TRUE(ServerAnswers());
}
