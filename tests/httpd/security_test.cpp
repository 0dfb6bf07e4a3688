// Requests that a foreign web page (or a confused client) could send: each
// is refused before it reaches a handler or the core, and nothing changes
// on disk, in the settings or in the task store.
#include "api_test_support.h"

#include "core/base/network_out.h"

#include <gtest/gtest.h>

namespace {

// Sends requests that must be refused to a running server and checks that nothing changed. The
// fixture activates one page client and registers one upload, so a real task is at stake. Capture
// records the application data, the task store and two API answers. One test walks a table of bad
// requests, each from a new client, and compares the state after each with a single baseline; the
// other raises the shared network flag around one settings request. The function here turns two
// snapshots into text for the failure message.
std::string Diff(const std::map<QString, QString>& a, const std::map<QString, QString>& b)
{
    std::string out;
    for (const auto& [k, v] : a) {
        auto it = b.find(k);
        if (it == b.end() || it->second != v)
            out += " " + k.toStdString() + "=" + v.toStdString() + "->" +
                   (it == b.end() ? std::string("gone") : it->second.toStdString());
    }
    // The loop above reports keys of the first map as changed or gone; keys found only in the
    // second need this pass. With x=1 against x=2 and y=3 the text is " x=1->2 new y", and equal
    // maps give an empty string.
    for (const auto& [k, v] : b) {
        if (!a.count(k))
            out += " new " + k.toStdString();
    }
    return out;
}

class SecurityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(env.ok());
        page = env.Page();
        // The fallback -1 keeps an answer without a numeric "error" from passing as success. A
        // fatal failure here also stops the test body from running.
        ASSERT_EQ(0, env.Activate(*page, "tok-1").value("error").toInt(-1));
        WriteFile(env.files() + "/f.txt", "content");
        const QJsonObject t = page->Post(Api("package"), Json({{"projectId", "prj"},
                                                               {"title", "T"},
                                                               {"fileNames", QJsonArray{env.files() + "/f.txt"}},
                                                               {"new-task", 1}}))
                                  .json();
        ASSERT_EQ(0, t.value("error").toInt(-1)) << Json(t);
        taskId = t.value("taskId").toString().toStdString();
    }

    // What a refused request must leave as it was.
    struct State {
        std::map<QString, QString> appData;
        std::map<QString, QString> store;
        std::string options;
        std::string uploads;
        bool operator==(const State& o) const
        {
            return appData == o.appData && store == o.store && options == o.options &&
                   uploads == o.uploads;
        }
    };
    // Reads the options and the upload list through the activated page, so the page must still
    // hold its session. Asking the server as well as the disk also shows a change that has not
    // been written to a file.
    State Capture()
    {
        State s;
        s.appData = Snapshot(env.appHome());
        // The trace log records every request, refused or not.
        for (auto it = s.appData.begin(); it != s.appData.end();)
            it = it->first.contains("/msg/") ? s.appData.erase(it) : std::next(it);
        s.store = Snapshot(QString::fromStdString(env.server().storeDir()));
        s.options = page->Get(Api("options")).body;
        s.uploads = page->Get(Api("task-list?taskType=upload")).body;
        return s;
    }

    // Hides the free function of the same name inside the class, hence the leading :: in the calls
    // below. The two API answers are only named when they differ, not printed.
    static std::string Diff(const State& a, const State& b)
    {
        return ::Diff(a.appData, b.appData) + ::Diff(a.store, b.store) +
               (a.options == b.options ? "" : " options") + (a.uploads == b.uploads ? "" : " uploads");
    }

    // Declared before the page so that it is destroyed after it: the server outlives its client.
    ApiEnv env;
    std::unique_ptr<ApiClient> page;
    std::string taskId;
};

}  // namespace

TEST_F(SecurityTest, RefusedRequestsChangeNothing)
{
    const std::string key = page->key;
    const std::string port = std::to_string(env.port());
    // Names the task made in SetUp and is a valid request. The page sends the same body at the end
    // and succeeds, so the refusals come from what surrounds the body.
    const std::string deleteTask =
        R"({"taskType":"upload","taskIds":[")" + taskId + R"("]})";
    const std::string setOptions = R"({"language":2,"logLevel":1,"downloadDir":"/tmp/elsewhere"})";
    struct Case {
        const char* what;
        std::string method;
        std::string path;
        std::string body;
        std::string origin;  // "-": none
        std::string host;    // "": the address's own
        std::string key;
        std::vector<std::string> extra;
        long status;     // expected HTTP status
        int error;       // expected "error", -1: do not look
    };
    const std::string page0 = env.serverOrigin();
    const std::string sameHostOtherPort = "http://127.0.0.1:" + std::to_string(env.server().port() + 1);
    // The rows run from origin (403) over host (421), key (200 with error 9) and body size (413)
    // to ids containing ".." (200 with error 2). The wrong key drops the first character and
    // appends one, so abc becomes bcx and the length still matches. The oversized body is 16777216
    // + 1 spaces followed by the settings. The row mixing the real task id with "../x" shows that
    // one bad id refuses the whole list: the real task must survive.
    const Case cases[] = {
        {"foreign origin", "POST", Api("delete-tasks"), deleteTask, "https://evil.example", "", key, {}, 403, 9},
        {"foreign origin, settings", "POST", Api("options"), setOptions, "https://evil.example", "", key, {}, 403, 9},
        {"null origin", "POST", Api("options"), setOptions, "null", "", key, {}, 403, 9},
        {"server origin on another port", "POST", Api("options"), setOptions, sameHostOtherPort, "", key, {}, 403, 9},
        {"server origin with the other scheme", "POST", Api("options"), setOptions,
         "https" + page0.substr(4), "", key, {}, 403, 9},
        {"foreign origin, activation", "POST", Api("active"), R"({"token":"tok-2","isForce":1})",
         "https://evil.example", "", "", {}, 403, 9},
        {"preflight from a foreign origin", "OPTIONS", Api("delete-tasks"), "", "https://evil.example", "", "",
         {"Access-Control-Request-Method: POST"}, 403, 9},
        {"rebinding host", "POST", Api("delete-tasks"), deleteTask, "http://evil.example:" + port,
         "evil.example:" + port, key, {}, 421, 9},
        {"foreign host without origin", "POST", Api("options"), setOptions, "-", "evil.example:" + port, key, {}, 421, 9},
        {"local host on another port", "POST", Api("options"), setOptions, page0, "localhost:1", key, {}, 421, 9},
        {"host without port", "POST", Api("options"), setOptions, page0, "127.0.0.1", key, {}, 421, 9},
        {"missing key", "POST", Api("delete-tasks"), deleteTask, page0, "", "", {}, 200, 9},
        {"wrong key", "POST", Api("options"), setOptions, page0, "", key.substr(1) + "x", {}, 200, 9},
        {"oversized body", "POST", Api("options"), std::string((16 << 20) + 1, ' ') + setOptions, page0, "", key, {},
         413, -1},
        {"../ as task id", "POST", Api("delete-tasks"), R"({"taskType":"upload","taskIds":["../../msg"]})", page0, "",
         key, {}, 200, 2},
        {"../ among task ids", "POST", Api("delete-tasks"),
         R"({"taskType":"upload","taskIds":[")" + taskId + R"(","../x"]})", page0, "", key, {}, 200, 2},
        {"../ in the speed history", "GET", Api("taskbitrate-list?taskId=../../preferences.ini&taskType=upload"),
         "", page0, "", key, {}, 200, 2},
        {"../ in a task query", "GET", Api("task?taskType=upload&taskId=../" + taskId), "", page0, "", key, {}, 200, 2},
        {".. as a file list", "GET", Api("file-list?taskType=upload&taskId=.."), "", page0, "", key, {}, 200, 2},
        {"../ in file ids", "POST", Api("delete-files"),
         R"({"taskType":"upload","taskId":")" + taskId + R"(","fileIds":["../a"]})", page0, "", key, {}, 200, 2},
        {"../ in a new task", "POST", Api("task"), R"({"taskType":"download","fileIds":["a/../b"]})", page0, "", key,
         {}, 200, 2},
        {"../ as a file to show", "GET", Api("open-file-location?taskType=download&fileId=../../etc"), "", page0, "",
         key, {}, 200, 2},
    };
    // Taken once, so a change made by one row keeps failing the rows after it; the first failing
    // row is the one to look at.
    const State before = Capture();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new client for each row, so no origin, host or key carries over from the row before.
        ApiClient client(env.port(), env.httpd().CertificateFile().toStdString());
        client.origin = c.origin == "-" ? "" : c.origin;
        client.host = c.host;
        client.key = c.key;
        const Reply r = client.Request(c.method, c.path, c.body, c.extra);
        // A broken transfer is accepted for the 413 row alone; elsewhere it fails the status
        // check. The state comparison below runs in either case.
        if (c.status == 413 && r.curlCode != 0) {
            // The server may close before the client has sent its body.
            SUCCEED();
        } else {
            EXPECT_EQ(c.status, r.status) << r.body;
            if (c.error >= 0) {
                EXPECT_EQ(c.error, r.json().value("error").toInt(-1)) << r.body;
            }
        }
        // A refused answer never names an origin for the browser.
        if (c.status != 200) {
            EXPECT_FALSE(r.hasHeader("access-control-allow-origin"));
        }
        // Answers with status 200 may name an origin, but not the wildcard, even when they carry
        // an error.
        EXPECT_NE("*", r.header("access-control-allow-origin"));
        const State now = Capture();
        // Compares with == inside EXPECT_TRUE so that the message can list the differences instead
        // of dumping both states.
        EXPECT_TRUE(before == now) << Diff(before, now);
    }
    // The page itself still works afterwards.
    EXPECT_EQ(0, page->Post(Api("delete-tasks"), deleteTask).json().value("error").toInt(-1));
    // Shows that the comparison can fail at all: an accepted deletion must be visible to Capture.
    EXPECT_FALSE(before == Capture());
}

TEST_F(SecurityTest, NetworkOutAnswersThirteenAndChangesNothing)
{
    const std::string before = page->Get(Api("options")).body;
    {
        // The lock covers only the write. Held across the request, it would block any server
        // thread that takes the same mutex while this thread waits for the answer.
        std::lock_guard<std::mutex> l(m_mutex_network);
        m_OutNetwork = true;
    }
    // The answer is only stored here and checked after the flag is lowered again, because the flag
    // is shared by the whole process and would otherwise reach later tests.
    const int r = page->Post(Api("options"), R"({"language":1,"logLevel":1})").json().value("error").toInt(-1);
    {
        std::lock_guard<std::mutex> l(m_mutex_network);
        m_OutNetwork = false;
    }
    EXPECT_EQ(13, r);
    EXPECT_EQ(before, page->Get(Api("options")).body);
}
