// The request pipeline over HTTPS: the route table, CORS answers, the busy,
// activation and key gates, a request whose answer cannot be queued, quick
// and handed-over routes answering alike, connections spread over the
// polling threads, and a stop while a request waits for a file choice.
#include "api_test_support.h"

#include "halvokit/halvokit.h"
#include "httpd/httpd_internal.h"
#include "httpd/routes.h"
#include "core/file_choice.h"
#include "platform/file_chooser.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

#include <QThread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(env.ok());
        page = env.Page();
    }
    ApiEnv env;
    std::unique_ptr<ApiClient> page;
};

int ClientCount()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_clientNum;
}

std::atomic<int> g_counted{0};
int CountRoute(connection_info_struct* c)
{
    return RunFrame(c, 0, [](BusyPlace&) {
        ++g_counted;
        return BuildErrorJson(0);
    });
}

bool MachineHasIpv6Loopback()
{
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

}  // namespace

TEST_F(PipelineTest, RouteTableMatchesMethodAndExactPath)
{
    // Before any activation no key passes: every keyed route answers 9,
    // the two open ones are served.
    struct Row {
        const char* method;
        const char* name;
    };
    const Row keyed[] = {
        {"GET", "choose-files"},   {"GET", "choose-folder"},  {"GET", "pkg-tasks"},
        {"GET", "task-list"},      {"GET", "task"},           {"GET", "file-list"},
        {"GET", "open-download-location"}, {"GET", "open-file-location"},
        {"GET", "open-log-location"}, {"GET", "options"},     {"GET", "taskbitrate-list"},
        {"POST", "close-active"},  {"POST", "keepalive"},     {"POST", "package"},
        {"POST", "task"},          {"POST", "delete-files"},  {"POST", "delete-tasks"},
        {"POST", "move-task"},     {"POST", "set-task-index"}, {"POST", "start-task"},
        {"POST", "stop-task"},     {"POST", "options"},       {"POST", "file-number"},
        {"PUT", "drag-files"},     {"GET", "tg-list"},        {"GET", "tg"},
        {"POST", "tg"},            {"PUT", "tg"},             {"POST", "delete-tg"},
        {"POST", "move-tg"},       {"POST", "set-tg-index"},  {"POST", "start-tg"},
        {"POST", "stop-tg"},
    };
    page->key = "not-the-key";
    for (const Row& row : keyed) {
        SCOPED_TRACE(std::string(row.method) + " " + row.name);
        const Reply r = page->Request(row.method, Api(row.name), "{}");
        EXPECT_EQ(200, r.status);
        EXPECT_EQ(R"({"error":9})", r.body);
    }
    const Reply app = page->Get(Api("app"));
    EXPECT_EQ(200, app.status);
    EXPECT_EQ(0, app.json().value("error").toInt(-1));
    EXPECT_EQ(1, app.json().value("appType").toInt());
    EXPECT_FALSE(app.json().value("appVersion").toString().isEmpty());

    // With the session's key: registered routes are served (200), anything
    // else is 404 {"error":0}; the query is not part of the match.
    const QJsonObject a = env.Activate(*page, "tok-1");
    ASSERT_EQ(0, a.value("error").toInt(-1));
    struct Probe {
        const char* method;
        std::string path;
        long status;
        int error;
    };
    const std::string longPath = Api(std::string(2000, 'x'));
    const Probe probes[] = {
        {"GET", Api("task-list?taskType=upload&pageNum=1"), 200, 0},
        {"GET", Api("task?taskType=upload&taskId=t1"), 200, 3},  // unknown task
        {"POST", Api("task"), 200, 0},
        {"GET", Api("options"), 200, 0},
        {"POST", Api("options"), 200, 0},
        {"GET", Api("task-list/"), 404, 0},
        {"GET", Api("Task-List"), 404, 0},
        {"GET", "/halvo/local/v1/APP", 404, 0},
        {"POST", Api("task-list"), 404, 0},
        {"PUT", Api("options"), 404, 0},
        {"DELETE", Api("task"), 404, 0},
        {"PATCH", Api("task"), 404, 0},
        // Gate routes without a gate manager.
        {"GET", Api("tg-list"), 200, 17},
        {"POST", Api("tg"), 200, 17},
        {"PUT", Api("tg"), 200, 17},
        {"POST", Api("stop-tg"), 200, 17},
        {"DELETE", Api("tg"), 404, 0},
        {"GET", Api("tg-list/"), 404, 0},
        {"GET", longPath, 404, 0},
        {"GET", "/", 404, 0},
    };
    for (const Probe& p : probes) {
        SCOPED_TRACE(std::string(p.method) + " " + p.path.substr(0, 60));
        const Reply r = page->Request(p.method, p.path, "{}");
        EXPECT_EQ(p.status, r.status);
        if (p.status == 404) {
            EXPECT_EQ(R"({"error":0})", r.body);
        } else {
            EXPECT_EQ(p.error, r.json().value("error").toInt(-1)) << r.body;
        }
    }
    // Without the key a path without a route answers the key refusal.
    page->key.clear();
    const Reply none = page->Request("DELETE", Api("task"), "{}");
    EXPECT_EQ(200, none.status);
    EXPECT_EQ(R"({"error":9})", none.body);
}

TEST_F(PipelineTest, CorsAnswersNameOnlyAllowedOrigins)
{
    // Preflight from the page: 204, empty, the page's origin named.
    Reply r = page->Request("OPTIONS", Api("anything/at/all"), "",
                            {"Access-Control-Request-Method: POST",
                             "Access-Control-Request-Private-Network: true"});
    EXPECT_EQ(204, r.status);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(env.serverOrigin(), r.header("access-control-allow-origin"));
    EXPECT_EQ("true", r.header("access-control-allow-credentials"));
    EXPECT_EQ("true", r.header("access-control-allow-private-network"));
    EXPECT_EQ("OPTIONS, POST, GET, PUT, DELETE", r.header("access-control-allow-methods"));
    EXPECT_EQ("active-key, Content-Type", r.header("access-control-allow-headers"));
    EXPECT_EQ("application/json", r.header("content-type"));

    // An ordinary answer names it too; never "*".
    r = page->Get(Api("app"));
    EXPECT_EQ(env.serverOrigin(), r.header("access-control-allow-origin"));

    // No Origin (not a browser): served, no CORS origin in the answer.
    ApiClient tool(env.port(), env.httpd().CertificateFile().toStdString());
    r = tool.Get(Api("app"));
    EXPECT_EQ(200, r.status);
    EXPECT_FALSE(r.hasHeader("access-control-allow-origin"));

    // An extra origin from the configuration is allowed as well, in any case.
    env.httpd().SetExtraOrigins({"https://Dev.Example.org:8443"});
    tool.origin = "https://dev.example.org:8443";
    r = tool.Get(Api("app"));
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("https://dev.example.org:8443", r.header("access-control-allow-origin"));
}

TEST_F(PipelineTest, BusyGateHoldsTenAndRefusesTheEleventh)
{
    Latch latch;
    g_holdLatch = &latch;
    GET("/test/hold", HoldRoute);
    std::vector<std::thread> held;
    for (int i = 0; i < kMaxClients; ++i) {
        held.emplace_back([&] {
            ApiClient c(env.port(), env.httpd().CertificateFile().toStdString());
            const Reply r = c.RequestHere("GET", "/test/hold", "", {});
            EXPECT_EQ(R"({"error":0})", r.body);
        });
    }
    ASSERT_TRUE(PumpUntil([&] { return latch.inside == kMaxClients; }));
    EXPECT_EQ(kMaxClients, ClientCount());

    // The eleventh is refused at once, on a route or on no route; a
    // preflight passes no gate.
    page->key = "whatever";
    EXPECT_EQ(R"({"error":8})", page->Get(Api("app")).body);
    EXPECT_EQ(R"({"error":8})", page->Post(Api("keepalive"), "").body);
    EXPECT_EQ(R"({"error":8})", page->Get(Api("no-such-route")).body);
    EXPECT_EQ(204, page->Request("OPTIONS", Api("keepalive")).status);

    latch.Open();
    for (std::thread& t : held)
        t.join();
    ASSERT_TRUE(PumpUntil([] { return ClientCount() == 0; }));
    EXPECT_EQ(0, page->Get(Api("app")).json().value("error").toInt(-1));
    g_holdLatch = nullptr;
}

namespace {
Latch* g_activationLatch = nullptr;
int HeldActiveApp(HLVC_HANDLE h, const char* token, int osType, const char* osDetail,
                  const char* appVersion, const char* appId, const char* appKey,
                  const char* deviceUuid, int language, int force)
{
    g_activationLatch->Wait();
    return HLVC_ActiveApp(h, token, osType, osDetail, appVersion, appId, appKey, deviceUuid,
                          language, force);
}
}  // namespace

TEST_F(PipelineTest, ActivationGateWhileAnActivationRuns)
{
    Latch latch;
    g_activationLatch = &latch;
    HalvoCoreSessionPeer::Session(env.core()).lib.activeApp = HeldActiveApp;
    QJsonObject first;
    std::thread activating([&] {
        ApiClient c(env.port(), env.httpd().CertificateFile().toStdString());
        QJsonObject body{{"protocol", "http"}, {"domain", "127.0.0.1"},
                         {"port", env.server().port()}, {"token", "tok-1"}};
        first = c.RequestHere("POST", Api("active"), Json(body), {}).json();
    });
    ASSERT_TRUE(PumpUntil([&] { return latch.inside == 1; }));
    EXPECT_TRUE(IsActivating());

    page->key = "any";
    EXPECT_EQ(R"({"error":10})", page->Post(Api("active"), "{}").body);
    EXPECT_EQ(R"({"error":10})", page->Post(Api("file-number"), "{}").body);
    EXPECT_EQ(R"({"error":10})", page->Get(Api("taskbitrate-list?taskId=t")).body);
    // Other routes go on to their own checks.
    EXPECT_EQ(R"({"error":9})", page->Get(Api("task-list")).body);

    latch.Open();
    RunBesideEvents([&] { activating.join(); });
    EXPECT_EQ(0, first.value("error").toInt(-1));
    EXPECT_FALSE(IsActivating());
    HalvoCoreSessionPeer::Session(env.core()).lib.activeApp = HLVC_ActiveApp;
    g_activationLatch = nullptr;
}

TEST_F(PipelineTest, KeyCheck)
{
    const QJsonObject a = env.Activate(*page, "tok-1");
    ASSERT_EQ(0, a.value("error").toInt(-1));
    const std::string key = page->key;
    EXPECT_GE(key.size(), 32u);

    struct Case {
        const char* what;
        std::vector<std::string> headers;
        int error;
    };
    const Case cases[] = {
        {"missing", {}, 9},
        {"wrong", {"active-key: " + key.substr(0, key.size() - 1) + (key.back() == '0' ? "1" : "0")}, 9},
        {"prefix", {"active-key: " + key.substr(0, 8)}, 9},
        {"longer", {"active-key: " + key + "0"}, 9},
        {"right", {"active-key: " + key}, 0},
        {"any case of the name", {"Active-Key: " + key}, 0},
        {"first of two counts (wrong first)", {"active-key: nope", "active-key: " + key}, 9},
        {"first of two counts (right first)", {"active-key: " + key, "active-key: nope"}, 0},
    };
    page->key.clear();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply r = page->Request("POST", Api("keepalive"), "", c.headers);
        EXPECT_EQ(c.error, r.json().value("error").toInt(-1)) << r.body;
    }
    // The key of the last session still passes after its close; the core
    // then answers for a closed session.
    page->key = key;
    EXPECT_EQ(R"({"error":0})", page->Post(Api("close-active"), "").body);
    EXPECT_EQ(R"({"error":1,"pkgEvents":[],"taskEvents":[],"tasks":[]})",
              page->Post(Api("keepalive"), "").body);
    EXPECT_EQ(R"({"error":1})", page->Post(Api("close-active"), "").body);
}

TEST_F(PipelineTest, AnAnswerThatCannotBeQueuedNeverRunsTheRequestTwice)
{
    // On a handler thread and on the polling thread alike.
    for (const RouteRun run : {RouteRun::MayWait, RouteRun::Quick}) {
        SCOPED_TRACE(run == RouteRun::Quick ? "quick" : "may wait");
        g_counted = 0;
        POST("/test/count", CountRoute, run);
        // A new connection: libcurl sends a request again when a reused
        // one closes without an answer.
        const std::unique_ptr<ApiClient> client = env.Page();
        httpd_test::g_failQueue = 1;
        const Reply failed = client->Post("/test/count", "{}");
        EXPECT_NE(0, failed.curlCode);  // the connection was closed, no answer
        EXPECT_EQ(1, g_counted.load());
        EXPECT_EQ(0, httpd_test::g_failQueue.load());
        // The next request (on a new connection) is served normally.
        EXPECT_EQ(R"({"error":0})", client->Post("/test/count", "{}").body);
        EXPECT_EQ(2, g_counted.load());
        EXPECT_EQ(0, ClientCount());
    }
}

TEST_F(PipelineTest, QuickAndHandedOverRoutesAnswerTheSameBytes)
{
    const QJsonObject a = env.Activate(*page, "tok-1");
    ASSERT_EQ(0, a.value("error").toInt(-1));
    // The same handlers once more, run on a handler thread.
    GET("/test/app-handed-over", HandleGetAppInfo);
    POST("/test/keepalive-handed-over", HandleKeepAlive);
    struct Case {
        const char* method;
        std::string quick;
        std::string handedOver;
    };
    const Case cases[] = {
        {"GET", Api("app"), "/test/app-handed-over"},
        {"POST", Api("keepalive"), "/test/keepalive-handed-over"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quick);
        Reply quick = page->RequestHere(c.method, c.quick, "", {});
        Reply handedOver = page->RequestHere(c.method, c.handedOver, "", {});
        ASSERT_EQ(200, quick.status);
        quick.headers.erase("date");
        handedOver.headers.erase("date");
        EXPECT_EQ(quick.status, handedOver.status);
        EXPECT_EQ(quick.body, handedOver.body);
        EXPECT_EQ(quick.headers, handedOver.headers);
    }
    EXPECT_EQ(0, ClientCount());
}

TEST_F(PipelineTest, ClientsConnectingTogetherEachGetAPollingThreadOfTheirOwn)
{
    const std::size_t threads = env.httpd().ConnectionsPerPollingThread().size();
    ASSERT_GE(threads, 4u);
    const std::size_t n = std::min<std::size_t>(threads, 8);
    std::vector<std::unique_ptr<ApiClient>> clients;
    for (std::size_t i = 0; i < n; ++i)
        clients.push_back(env.Page());
    // Every client connects once all of them are ready.
    Latch start;
    std::atomic<int> served{0};
    std::vector<std::thread> running;
    for (auto& c : clients)
        running.emplace_back([&, client = c.get()] {
            start.Wait();
            if (client->RequestHere("GET", Api("app"), "", {}).status == 200)
                ++served;
        });
    ASSERT_TRUE(PumpUntil([&] { return start.inside == int(n); }));
    start.Open();
    for (std::thread& t : running)
        t.join();
    EXPECT_EQ(int(n), served.load());
    // Kept alive, each on a thread that serves no other connection.
    ASSERT_TRUE(PumpUntil([&] { return env.httpd().OpenConnections() == n; }))
        << env.httpd().OpenConnections();
    for (unsigned held : env.httpd().ConnectionsPerPollingThread())
        EXPECT_LE(held, 1u);
    for (auto& c : clients)
        EXPECT_EQ(1, c->ConnectionsOpened());

    // [::1] is served too, where the machine has it.
    if (MachineHasIpv6Loopback()) {
        std::unique_ptr<ApiClient> v6 = env.Page();
        v6->address = "[::1]";
        const Reply r = v6->Get(Api("app"));
        EXPECT_EQ(200, r.status) << r.curlCode;
        EXPECT_EQ(0, r.json().value("error").toInt(-1));
    }
}

TEST_F(PipelineTest, BodiesAndContentLength)
{
    const QJsonObject a = env.Activate(*page, "tok-1");
    ASSERT_EQ(0, a.value("error").toInt(-1));
    // No body, an empty body, a body that is not JSON: defaults.
    EXPECT_EQ(R"({"number":0})", page->Post(Api("file-number"), "").body);
    EXPECT_EQ(R"({"number":0})", page->Post(Api("file-number"), "not json").body);
    EXPECT_EQ(R"({"number":0})", page->Post(Api("file-number"), R"({"folders":"x"})").body);
    // Bytes beyond the declared length are not read into the body.
    TempFolder t;
    WriteFile(t.file("a/1"), "1");
    WriteFile(t.file("a/.hidden"), "1");
    WriteFile(t.file("a/b/2"), "2");
    WriteFile(t.file("c/3"), "3");
    const std::string body = Json(QJsonObject{
        {"folders", QJsonArray{t.file("a"), t.file("c"), 5, true, QJsonValue()}}});
    EXPECT_EQ(R"({"number":3})", page->Post(Api("file-number"), body).body);
}

TEST_F(PipelineTest, StopReleasesARequestWaitingForAFileChoice)
{
    const QJsonObject a = env.Activate(*page, "tok-1");
    ASSERT_EQ(0, a.value("error").toInt(-1));
    SetFileChooserSeam({[] { return QStringList{"/never/chosen"}; }, nullptr});
    {
        QMutexLocker l(&m_mutex_select);
        m_SelectFinish = true;
    }
    // The waiting request: its chooser would open on this (GUI) thread,
    // which does not serve events from here on.
    Reply waiting;
    const std::string key = page->key;
    std::thread chooser([&] {
        ApiClient c(env.port(), env.httpd().CertificateFile().toStdString());
        c.key = key;
        waiting = c.RequestHere("GET", Api("choose-files"), "", {});
    });
    // The choice is open once the request has cleared the hand-over.
    for (QDeadlineTimer until(120000); !until.hasExpired();) {
        QMutexLocker l(&m_mutex_select);
        if (!m_SelectFinish)
            break;
        l.unlock();
        QThread::msleep(5);
    }
    // A second choice while the first is open is refused with 16.
    ApiClient probe(env.port(), env.httpd().CertificateFile().toStdString());
    probe.key = key;
    const Reply second = probe.RequestHere("GET", Api("choose-files"), "", {});
    ASSERT_EQ(R"({"error":16,"selectedFiles":[]})", second.body);

    env.httpd().StopHttpdServer();  // returns: the waiting request was released
    chooser.join();
    EXPECT_FALSE(env.httpd().IsRunning());
    if (waiting.curlCode == 0) {
        EXPECT_EQ(R"({"error":0,"selectedFiles":[]})", waiting.body);
    }
    SetFileChooserSeam({});
}
