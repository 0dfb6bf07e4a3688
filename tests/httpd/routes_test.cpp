// Route handlers' reading of queries and bodies, and their answers, against
// the real core: session, local files, task queries and operations.
#include "api_test_support.h"

#include "halvokit/halvokit.h"
#include "platform/file_chooser.h"

#include <QDateTime>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace {

// Gives every test its own environment and a client made from it. Since page is declared after
// env, it is destroyed first.
class RoutesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(env.ok());
        page = env.Page();
    }
    // The chooser seam is not part of env, so it is reset here, which also covers a test that
    // stopped early at a failed ASSERT.
    void TearDown() override { SetFileChooserSeam({}); }
    // A failing ASSERT leaves only this helper: the test is marked as failed, but its remaining
    // lines still run.
    void ActivateU1() { ASSERT_EQ(0, env.Activate(*page, "tok-1").value("error").toInt(-1)); }

    ApiEnv env;
    std::unique_ptr<ApiClient> page;
};

// What the activation handed to the library.
struct Seen {
    // The hooks below may run on a server thread while the test reads from its own, so both sides
    // take this mutex.
    std::mutex m;
    // The -1 values match no expected case, so a hook that never ran shows up as a mismatch.
    int https = -1;
    std::string domain;
    int port = -1;
    std::string token;
    int force = -1;
};
Seen g_seen;
std::atomic<int> g_browserActive{0};

// Records the arguments, then calls the real function, so the session behaves as it would without
// the hook. A null domain is kept as "", since a std::string must not be built from null.
HLVC_HANDLE SeenOpen(int https, const char* domain, int port)
{
    std::lock_guard<std::mutex> l(g_seen.m);
    g_seen.https = https;
    g_seen.domain = domain ? domain : "";
    g_seen.port = port;
    return HLVC_Open(https, domain, port);
}
// Fills the same fields as SeenOpen, so the test sees the target whichever of the two calls the
// session makes.
int SeenSetServer(HLVC_HANDLE h, int https, const char* domain, int port)
{
    {
        // The inner block releases the mutex before the real call, so nobody waits for g_seen
        // while that runs.
        std::lock_guard<std::mutex> l(g_seen.m);
        g_seen.https = https;
        g_seen.domain = domain ? domain : "";
        g_seen.port = port;
    }
    return HLVC_SetServerInfo(h, https, domain, port);
}
int SeenActive(HLVC_HANDLE h, const char* token, int osType, const char* osDetail, const char* appVersion,
               const char* appId, const char* appKey, const char* deviceUuid, int language, int force)
{
    {
        std::lock_guard<std::mutex> l(g_seen.m);
        g_seen.token = token ? token : "";
        g_seen.force = force;
    }
    return HLVC_ActiveApp(h, token, osType, osDetail, appVersion, appId, appKey, deviceUuid, language, force);
}
void OnBrowserActive() { ++g_browserActive; }

}  // namespace

TEST_F(RoutesTest, ActiveReadsItsBodyByType)
{
    // A reference, not a copy: the hooks have to land in the call table the core's own session
    // uses.
    HalvoSessionSupport& s = HalvoCoreSessionPeer::Session(env.core());
    s.lib.open = SeenOpen;
    s.lib.setServerInfo = SeenSetServer;
    s.lib.activeApp = SeenActive;
    env.core().RegisterBrowserActive(OnBrowserActive);
    const int devPort = env.server().port();
    struct Case {
        std::string body;
        int https;
        std::string domain;
        int port;
        std::string token;
        bool browser;
    };
    const std::string p = std::to_string(devPort);
    // Values of the wrong type or spelling fall back to defaults instead of being converted. If
    // the server's port were 8080, both 8080.5 and the string "8080" would be read as 0. "HTTPS"
    // in capitals does not switch https on, and browserType counts as a browser only as the number
    // 11, not as "11".
    const Case cases[] = {
        {"", 0, "", 0, "", false},
        {R"({"protocol":"HTTPS","domain":"127.0.0.1","port":)" + p + R"(.5,"token":"tok-1"})", 0, "127.0.0.1", 0,
         "tok-1", false},
        {R"({"protocol":"https","domain":"127.0.0.1","port":")" + p + R"(","token":"tok-1","browserType":"11"})",
         1, "127.0.0.1", 0, "tok-1", false},
        {R"({"protocol":"http","domain":"127.0.0.1","port":)" + p + R"(,"token":"tok-1","browserType":11})", 0,
         "127.0.0.1", devPort, "tok-1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        g_browserActive = 0;
        const QJsonObject a = page->Post(Api("active"), c.body).json();
        // These three members are expected in every answer, including those of activations that
        // fail.
        EXPECT_TRUE(a.contains("appVersion") && a.contains("activeKey") && a.contains("taskNumber"));
        // Taken only after Post has returned: the hooks lock the same mutex, so holding it across
        // the request would block the activation.
        std::lock_guard<std::mutex> l(g_seen.m);
        EXPECT_EQ(c.https, g_seen.https);
        EXPECT_EQ(c.domain, g_seen.domain);
        EXPECT_EQ(c.port, g_seen.port);
        if (!c.token.empty() || c.body.empty()) {
            EXPECT_EQ(c.token, g_seen.token);
        }
        EXPECT_EQ(c.browser ? 1 : 0, g_browserActive.load());
        // Only the last case gives the server's real port, so only there is success required; the
        // error of the others is left open.
        if (c.browser) {
            EXPECT_EQ(0, a.value("error").toInt(-1));
            EXPECT_FALSE(a.value("activeKey").toString().isEmpty());
        }
    }
    // The same token again: the same key. Another token without force: 18.
    const QJsonObject first = env.Activate(*page, "tok-1");
    const QJsonObject again = env.Activate(*page, "tok-1");
    EXPECT_EQ(first.value("activeKey"), again.value("activeKey"));
    const QJsonObject other = env.Activate(*page, "tok-2");
    EXPECT_EQ(18, other.value("error").toInt());
    // A refused activation carries no task count and no key. The -1 default tells a missing member
    // from a real 0.
    EXPECT_EQ(0, other.value("taskNumber").toInt(-1));
    EXPECT_EQ("", other.value("activeKey").toString());
    // Once active, the session server's page is allowed as an origin even
    // when it is not a saved server.
    env.httpd().SetSavedServers({});
    EXPECT_EQ(200, page->Get(Api("app")).status);
    // A default-built table takes out all three hooks at once, and the browser callback is
    // unregistered with them.
    s.lib = SessionLibraryCalls();
    env.core().RegisterBrowserActive(nullptr);
}

TEST_F(RoutesTest, SessionAnswers)
{
    const QJsonObject app = page->Get(Api("app")).json();
    // The count is exact: the three members checked here plus appType and appVersion. A member
    // added to the answer has to be counted here too.
    EXPECT_EQ(5, app.size());
    EXPECT_EQ(0, app.value("error").toInt(-1));
    EXPECT_TRUE(app.value("halvoKitVersion").isString());
    EXPECT_TRUE(app.value("q5wrVersion").isString());
    ActivateU1();
    const QJsonObject k = page->Post(Api("keepalive"), "").json();
    EXPECT_EQ(0, k.value("error").toInt(-1));
    EXPECT_TRUE(k.value("pkgEvents").isArray() && k.value("taskEvents").isArray() && k.value("tasks").isArray());
    EXPECT_EQ(R"({"error":0})", page->Post(Api("close-active"), "").body);
    // The second close passes the key gate, which would answer 9, and gets 1 from the core because
    // the session is already closed.
    EXPECT_EQ(R"({"error":1})", page->Post(Api("close-active"), "").body);
}

TEST_F(RoutesTest, LocalFiles)
{
    ActivateU1();
    // Cancelled choosers.
    SetFileChooserSeam({[] { return QStringList(); }, [] { return QString(); }});
    // The fake choosers return an empty list and an empty string, which is how a cancelled dialog
    // looks. Cancelling is no error, so both routes answer 0.
    EXPECT_EQ(R"({"error":0,"selectedFiles":[]})", page->Get(Api("choose-files")).body);
    EXPECT_EQ(R"({"error":0,"selectedFolder":""})", page->Get(Api("choose-folder")).body);

    // Dropped items: an object body gives no items; non-objects skipped.
    EXPECT_EQ(R"({"error":0,"draggedFiles":[],"draggedFolders":[]})",
              page->Put(Api("drag-files"), R"({"fileName":"x"})").body);
    // The array holds two non-objects and one object naming a file that does not exist. None of
    // them yields an item, and the answer is still 0.
    EXPECT_EQ(R"({"error":0,"draggedFiles":[],"draggedFolders":[]})",
              page->Put(Api("drag-files"), R"(["a",1,{"fileName":"nothing-here.txt"}])").body);

    // Another task type shows nothing and answers 0; an upload file the
    // server does not know answers the server's code.
    EXPECT_EQ(R"({"error":0})", page->Get(Api("open-file-location?taskType=Upload&fileId=fl1")).body);
    // The server's codes lie above 1000, so this tells its answer from a local one such as the 12
    // for the unknown download below.
    EXPECT_LT(1000, page->Get(Api("open-file-location?taskType=upload&fileId=flnone")).json().value("error").toInt());
    EXPECT_EQ(12, page->Get(Api("open-file-location?taskType=download&fileId=flnone")).json().value("error").toInt());
}

TEST_F(RoutesTest, QueriesAndOperationsByTaskType)
{
    // Without a session the core answers 1 in each route's shape.
    page->key = "k";
    // Activation replaces the made-up key set above, so the requests below pass the key gate.
    ActivateU1();
    struct Case {
        const char* method;
        std::string path;
        std::string body;
        std::string answer;
    };
    // Answers are compared as whole strings, so member order counts too. Task types are
    // case-sensitive: start-task for an unknown id answers 3 with "upload" but 0 with "Upload",
    // which matches no type. A page number that is not a number is no error, while an unknown move
    // operation and an index sent as a string both answer 6.
    const Case cases[] = {
        {"GET", Api("task-list?taskFinish=1&taskType=upload"), "", R"({"error":0,"totalNum":0,"tasks":[]})"},
        {"GET", Api("task-list?taskType=all"), "", R"({"error":0,"totalNum":0,"tasks":[]})"},
        {"GET", Api("task-list?taskFinish=1"), "", R"({"error":0,"totalNum":0,"tasks":[]})"},
        {"GET", Api("task-list?taskType=upload&pageNum=x"), "", R"({"error":0,"totalNum":0,"tasks":[]})"},
        {"GET", Api("pkg-tasks?taskType=upload&taskFinish=1&pkgId=p"), "", R"({"error":0,"totalNum":0,"tasks":[]})"},
        {"GET", Api("pkg-tasks?taskType=download&pkgId=p"), "", R"({"error":0,"totalNum":0,"tasks":[]})"},
        {"GET", Api("file-list"), "", R"({"error":0,"files":[]})"},
        {"GET", Api("file-list?taskType=upload&taskId=nope"), "", R"({"error":3,"files":[]})"},
        {"GET", Api("taskbitrate-list?taskId=nope&taskType=upload"), "", R"({"error":3})"},
        {"POST", Api("start-task"), R"({"taskType":"Upload","taskId":"t"})", R"({"error":0})"},
        {"POST", Api("stop-task"), R"({"taskId":"t"})", R"({"error":0})"},
        {"POST", Api("start-task"), R"({"taskType":"upload","taskId":"nope"})", R"({"error":3})"},
        {"POST", Api("move-task"), R"({"taskType":"upload","taskId":"nope","operation":"sideways"})", R"({"error":6})"},
        {"POST", Api("set-task-index"), R"({"taskType":"download","taskId":"nope","index":"3"})", R"({"error":6})"},
        {"POST", Api("delete-tasks"), R"({"taskType":"upload","taskIds":[]})", R"({"error":0})"},
        {"POST", Api("task"), R"({"taskType":"upload"})", ""},
        {"POST", Api("task"), R"({"taskType":"Upload","pkgId":"p"})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body);
        const Reply r = page->Request(c.method, c.path, c.body);
        // An empty answer marks the two rows that post a new task. Their replies are not compared
        // as text here; single members are checked after the loop.
        if (!c.answer.empty()) {
            EXPECT_EQ(c.answer, r.body);
        }
    }
    // The empty-id upload: 2 with the empty task; an unknown type: 0.
    EXPECT_EQ(2, page->Post(Api("task"), R"({"taskType":"upload"})").json().value("error").toInt(-1));
    const QJsonObject none = page->Post(Api("task"), R"({"taskType":"Upload","pkgId":"p"})").json();
    EXPECT_EQ(0, none.value("error").toInt(-1));
    EXPECT_EQ("", none.value("taskId").toString());
    // A single-task answer for an unknown task: error 3, every member.
    const QJsonObject t = page->Get(Api("task?taskType=download&taskId=nope")).json();
    EXPECT_EQ(3, t.value("error").toInt());
    // An unknown task still gets the full set of 15 members, so a page can read each one without
    // testing for it first.
    EXPECT_EQ(15, t.size());

    // After a close the key still passes and the core answers 1.
    page->Post(Api("close-active"), "");
    // The error is 1 and not 9, so the request got past the key gate, and the list keeps its usual
    // shape with a zero total and no tasks.
    EXPECT_EQ(R"({"error":1,"totalNum":0,"tasks":[]})", page->Get(Api("task-list?taskType=upload")).body);
    EXPECT_EQ(R"({"error":1})", page->Post(Api("delete-tasks"), R"({"taskType":"download","taskIds":["a"]})").body);
}
