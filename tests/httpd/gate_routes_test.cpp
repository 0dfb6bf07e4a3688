// The transfer-gate routes over the real HTTPS local API: a real core with
// its session on the development server, a real HalvoPortal, real gate
// folders and SQLite files.
#include "api_test_support.h"

#include "gates/GateFiles.h"
#include "gates/TGBaseFile.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Drives the gate routes through an HTTPS client against a live ApiEnv and compares the answers
// with expected error numbers, whole bodies and the state of the folders on disk. SetUp activates
// an account and waits until the session work is finished, so each test begins with an active
// session and a fixture of its own. Create, Get, PathOp and Order wrap the common requests. They
// paste names, paths and members into JSON text unescaped, so callers must pass text that needs no
// escaping.
class GateRoutesTest : public ::testing::Test {
protected:
    static ApiEnvOptions WithPortal()
    {
        ApiEnvOptions o;
        o.withPortal = true;
        return o;
    }
    void SetUp() override
    {
        ASSERT_TRUE(env.ok());
        page = env.Page();
        // The -1 default keeps an answer without a numeric error member from passing as 0.
        ASSERT_EQ(0, env.Activate(*page, "tok-1").value("error").toInt(-1));
        // The answer to the activation doesn't show that the session is built, so the test waits
        // for that work before it asks for the active state. A fatal failure here in SetUp also
        // keeps the test body from running.
        ASSERT_TRUE(env.portal()->WorkThread()->WaitSessionWork(120000));
        ASSERT_TRUE(env.portal()->WorkThread()->IsActive());
    }

    std::string Path(const std::string& name) const { return env.files().toStdString() + "/" + name; }
    // POST tg with the body's members beside tgPath and ownerID u1.
    Reply Create(const std::string& name, const std::string& members = "")
    {
        // members is a raw JSON fragment without a leading comma: Create("g", "start":1) sends
        // tgPath, ownerID and then "start":1 in one object. An empty fragment leaves out the comma
        // too, as a dangling one would break the JSON.
        return page->Post(Api("tg"), R"({"tgPath":")" + Path(name) + R"(","ownerID":"u1")" +
                                         (members.empty() ? "" : "," + members) + "}");
    }
    Reply Get(const std::string& path)
    {
        // Encoding the path keeps a character such as & or + from splitting or changing the query
        // value.
        return page->Get(Api("tg?tgPath=") + QUrl::toPercentEncoding(QString::fromStdString(path)).toStdString());
    }
    int Error(const Reply& r) const { return r.json().value("error").toInt(-1); }
    int PathOp(const char* route, const std::string& path)
    {
        // Only tgPath is sent, so a route that also takes an operation or an index falls back to
        // its default.
        return Error(page->Post(Api(route), R"({"tgPath":")" + path + R"("})"));
    }
    std::vector<std::string> Order()
    {
        // Collects the last path component of each gate in the order listed. The error number
        // isn't looked at: an answer without a tglist gives an empty vector.
        std::vector<std::string> out;
        for (const QJsonValue& g : page->Get(Api("tg-list")).json().value("tglist").toArray())
            out.push_back(QFileInfo(g.toObject().value("tgPath").toString()).fileName().toStdString());
        return out;
    }

    // Declared before page, so it is destroyed after it and the client never outlives its
    // environment.
    ApiEnv env{WithPortal()};
    std::unique_ptr<ApiClient> page;
};

TEST_F(GateRoutesTest, CreateWithDefaultsAnswersTheGateObject)
{
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const Reply r = Create("g");
    ASSERT_EQ(200, r.status);
    // The members in their order; the creation time is the creation's.
    std::string body = r.body;
    // The body is checked as text because a parsed QJsonObject loses the order of the members.
    // Only the creation time can't be known beforehand, so its digits are cut out, checked against
    // the clock and replaced by T.
    const std::string timeKey = R"("createTime":)";
    const std::size_t at = body.find(timeKey);
    ASSERT_NE(at, std::string::npos) << body;
    const std::size_t from = at + timeKey.size();
    // The number ends at the next comma, which relies on createTime not being the last member.
    const std::size_t to = body.find(',', from);
    const qint64 created = std::stoll(body.substr(from, to - from));
    EXPECT_GE(created, before);
    EXPECT_LE(created, QDateTime::currentSecsSinceEpoch());
    body.replace(from, to - from, "T");
    EXPECT_EQ(body, R"({"error":0,"tgPath":")" + Path("g") +
                        R"(","tgName":"","createTime":T,"pkgSize":524288000,"notes":"automatic upload",)"
                        R"("projectID":"","ownerID":"u1","receiverIDs":[],"fileSortType":0,"depth":3,)"
                        R"("isShowHiddenFile":0,"uploadedOption":0,"enable":0})");
    EXPECT_TRUE(IsGateFolder(QString::fromStdString(Path("g"))));

    // GET tg and the list answer the same gate; the trailing "/" names it too.
    const Reply got = Get(Path("g") + "/");
    EXPECT_EQ(got.body, r.body);
    // Removes the leading error member and puts the brace back, which leaves the bare object that
    // the list holds for this gate.
    const std::string object = "{" + r.body.substr(std::string(R"({"error":0,)").size());
    EXPECT_EQ(page->Get(Api("tg-list")).body, R"({"error":0,"tglist":[)" + object + "]}");
}

TEST_F(GateRoutesTest, BodyConversionTable)
{
    struct Case {
        const char* name;
        std::string members;
        const char* key;
        QJsonValue expected;
    };
    // Each row gives one fragment and the value expected back. 258 is 0x102, so its low 8 bits are
    // 2; 511 is 0x1FF, which gives 255; 4294967296 is 2^32, one past 32 bits. The depth rows
    // differ: the number 2.5 is converted to 0, while the text "7" counts as absent and leaves the
    // default 3.
    const Case cases[] = {
        {"uploadedOption keeps its low 8 bits", R"("uploadedOption":258)", "uploadedOption", 2},
        {"isShowHiddenFile keeps its low 8 bits", R"("isShowHiddenFile":511)", "isShowHiddenFile", 255},
        {"a fraction is no 32-bit integer", R"("depth":2.5)", "depth", 0},
        {"beyond 32 bits is 0", R"("fileSortType":4294967296)", "fileSortType", 0},
        {"a text is no number", R"("depth":"7")", "depth", 3},
        {"start true is no number", R"("start":true)", "enable", 0},
        {"start 5 starts", R"("start":5)", "enable", 1},
        {"a negative pkgSize counts as 0", R"("pkgSize":-5)", "pkgSize", 0},
        {"pkgSize truncated", R"("pkgSize":1048576.9)", "pkgSize", 1048576},
        {"pkgSize exact up to 2^53", R"("pkgSize":9007199254740992)", "pkgSize", 9007199254740992.0},
        {"receivers: strings only, in order", R"("receiverIDs":["u2",7,null,"u3",["u4"]])", "receiverIDs",
         QJsonArray({"u2", "u3"})},
        {"receivers not an array", R"("receiverIDs":"u2")", "receiverIDs", QJsonArray()},
        {"texts", R"("tgName":"Name ü","notes":7,"projectID":"p1")", "tgName", "Name ü"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply r = Create("conv", c.members);
        ASSERT_EQ(0, Error(r)) << r.body;
        EXPECT_EQ(r.json().value(QLatin1String(c.key)), c.expected) << r.body;
        EXPECT_EQ(Get(Path("conv")).body, r.body);
        // The folder name is used again by the next row, and creating on an existing gate is
        // refused. Deleting also keeps the 13 rows below the limit of six gates.
        ASSERT_EQ(0, PathOp("delete-tg", Path("conv")));
    }
    // Beyond the unsigned range: the largest package size, written exactly.
    const Reply big = Create("big", R"("pkgSize":1e30,"notes":7)");
    ASSERT_EQ(0, Error(big)) << big.body;
    EXPECT_NE(big.body.find(R"("pkgSize":18446744073709551615,"notes":"automatic upload")"), std::string::npos)
        << big.body;
}

TEST_F(GateRoutesTest, UpdateChangesOnlyWhatTheBodyGives)
{
    // The values given here differ from the defaults, so an update that reset an absent member to
    // its default would show up.
    ASSERT_EQ(0, Error(Create("g", R"("tgName":"first","receiverIDs":["u2","u3"],"pkgSize":1000,)"
                                   R"("projectID":"p","depth":1,"uploadedOption":1,"start":1)")));
    const QJsonObject before = Get(Path("g")).json();

    // Only the name changes; trailing slashes name the same gate.
    Reply r = page->Put(Api("tg"), R"({"tgPath":")" + Path("g") + R"(//","tgName":"second"})");
    ASSERT_EQ(R"({"error":0})", r.body);
    QJsonObject after = Get(Path("g")).json();
    EXPECT_EQ(after.value("tgName").toString(), "second");
    // With the old name put back, a single comparison covers all the other members.
    after.insert("tgName", before.value("tgName"));
    EXPECT_EQ(after, before) << "everything else, the creation time included, stays";

    // An empty array is a given value and clears u2 and u3, whereas the update before, which had
    // no receiverIDs, kept them.
    r = page->Put(Api("tg"), R"({"tgPath":")" + Path("g") + R"(","receiverIDs":[]})");
    ASSERT_EQ(R"({"error":0})", r.body);
    EXPECT_TRUE(Get(Path("g")).json().value("receiverIDs").toArray().isEmpty());

    // Another owner: refused, nothing changes on disk either.
    r = page->Put(Api("tg"), R"({"tgPath":")" + Path("g") + R"(","ownerID":"u2","tgName":"theirs"})");
    EXPECT_EQ(R"({"error":153})", r.body);
    EXPECT_EQ(Get(Path("g")).json().value("tgName").toString(), "second");
    TGBase onDisk;
    // Reads the gate's file directly, as the route's answer alone wouldn't show what was stored.
    ASSERT_TRUE(ReadTGBaseFile(QString::fromStdString(Path("g")), "u1", onDisk));
    EXPECT_EQ(onDisk.tgName, "second");

    // No such gate, no path, a body that is no object.
    EXPECT_EQ(R"({"error":153})", page->Put(Api("tg"), R"({"tgPath":")" + Path("none") + R"("})").body);
    EXPECT_EQ(R"({"error":150})", page->Put(Api("tg"), R"({"tgName":"x"})").body);
    EXPECT_EQ(R"({"error":150})", page->Put(Api("tg"), R"(["tgPath"])").body);
}

TEST_F(GateRoutesTest, RouteTable)
{
    ASSERT_EQ(0, Error(Create("a", R"("start":1)")));
    ASSERT_EQ(0, Error(Create("b")));
    ASSERT_EQ(0, Error(Create("c")));
    // An ordinary file inside the gate, to tell removing the gate from removing the user's folder.
    WriteFile(QString::fromStdString(Path("c") + "/data.txt"), "kept");
    struct Row {
        const char* name;
        // A callable, so that the request goes out when the loop reaches its row and not while the
        // table is being built.
        std::function<Reply()> send;
        std::string answer;
    };
    const std::string a = Path("a");
    const std::string b = Path("b");
    const std::string c = Path("c");
    // The rows share gates a, b and c and run in order, so each depends on the state left by those
    // before it. Inserting or moving a row can change later answers and the final order.
    const Row rows[] = {
        {"GET tg without tgPath", [&] { return page->Get(Api("tg")); }, R"({"error":150})"},
        {"GET tg of no gate", [&] { return Get(Path("none")); }, R"({"error":156})"},
        {"GET tg of a relative path", [&] { return Get("a"); }, R"({"error":150})"},
        {"POST tg without a body", [&] { return page->Post(Api("tg"), ""); }, R"({"error":150})"},
        {"POST tg inside a gate", [&] { return Create("a/inner"); }, R"({"error":154})"},
        {"POST tg on a gate", [&] { return Create("a"); }, R"({"error":155})"},
        {"POST tg for another user",
         [&] { return page->Post(Api("tg"), R"({"tgPath":")" + Path("d") + R"(","ownerID":"u2"})"); },
         R"({"error":153})"},
        {"POST tg on /", [&] { return page->Post(Api("tg"), R"({"tgPath":"/","ownerID":"u1"})"); },
         R"({"error":150})"},
        {"start a started gate", [&] { return page->Post(Api("start-tg"), R"({"tgPath":")" + a + R"("})"); },
         R"({"error":150})"},
        {"stop a stopped gate", [&] { return page->Post(Api("stop-tg"), R"({"tgPath":")" + b + R"("})"); },
         R"({"error":150})"},
        {"start with a path that is no string", [&] { return page->Post(Api("start-tg"), R"({"tgPath":7})"); },
         R"({"error":150})"},
        {"start b", [&] { return page->Post(Api("start-tg"), R"({"tgPath":")" + b + R"("})"); },
         R"({"error":0})"},
        {"stop b", [&] { return page->Post(Api("stop-tg"), R"({"tgPath":")" + b + R"(/"})"); },
         R"({"error":0})"},
        {"move-tg UP is up",
         [&] { return page->Post(Api("move-tg"), R"({"tgPath":")" + c + R"(","operation":"UP"})"); },
         R"({"error":0})"},
        {"move-tg without operation is up", [&] { return page->Post(Api("move-tg"), R"({"tgPath":")" + c + R"("})"); },
         R"({"error":0})"},
        {"move-tg the first one up", [&] { return page->Post(Api("move-tg"), R"({"tgPath":")" + c + R"("})"); },
         R"({"error":150})"},
        {"move-tg end",
         [&] { return page->Post(Api("move-tg"), R"({"tgPath":")" + c + R"(","operation":"end"})"); },
         R"({"error":0})"},
        {"set-tg-index without index is 0",
         [&] { return page->Post(Api("set-tg-index"), R"({"tgPath":")" + b + R"("})"); }, R"({"error":0})"},
        {"set-tg-index out of range",
         [&] { return page->Post(Api("set-tg-index"), R"({"tgPath":")" + b + R"(","index":3})"); },
         R"({"error":150})"},
        {"set-tg-index 2.5 is 0",
         [&] { return page->Post(Api("set-tg-index"), R"({"tgPath":")" + c + R"(","index":2.5})"); },
         R"({"error":0})"},
        {"delete-tg of no gate", [&] { return page->Post(Api("delete-tg"), R"({"tgPath":")" + Path("none") + R"("})"); },
         R"({"error":0})"},
        {"delete-tg without path", [&] { return page->Post(Api("delete-tg"), "{}"); }, R"({"error":150})"},
        {"delete-tg c", [&] { return page->Post(Api("delete-tg"), R"({"tgPath":")" + c + R"("})"); },
         R"({"error":0})"},
    };
    for (const Row& row : rows) {
        const Reply r = row.send();
        // Refusals also come with HTTP status 200; only the error number in the body tells them
        // apart.
        EXPECT_EQ(200, r.status) << row.name;
        EXPECT_EQ(row.answer, r.body) << row.name;
    }
    // The order goes from a b c to a c b and c a b by the two moves up, to a b c by the move to
    // the end, to b a c with b at index 0, and to c b a with c at index 0. Deleting c leaves b a.
    EXPECT_EQ(Order(), std::vector<std::string>({"b", "a"}));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(c) + "/.tg"));
    EXPECT_EQ(ReadFile(QString::fromStdString(c) + "/data.txt"), "kept");
    // The create refused for the other user must not leave a folder behind.
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(Path("d"))));
}

TEST_F(GateRoutesTest, SixGatesAtMost)
{
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(0, Error(Create("g" + std::to_string(i))));
    EXPECT_EQ(R"({"error":158})", Create("g6").body);
    // Without the limit this would answer 155 for an existing gate, and the unparsable body below
    // 150. Getting 158 for both shows that the count is checked first.
    EXPECT_EQ(R"({"error":158})", Create("g0").body) << "before the folder is looked at";
    EXPECT_EQ(R"({"error":158})", page->Post(Api("tg"), "not json").body);
    EXPECT_EQ(Order().size(), 6u);
}

TEST_F(GateRoutesTest, AfterTheCloseEveryGateRouteAnswersOne)
{
    ASSERT_EQ(0, Error(Create("g", R"("start":1)")));
    ASSERT_EQ(0, Error(page->Post(Api("close-active"), "{}")));
    // The teardown must be finished before the routes are tried, or a request could still meet the
    // old session.
    ASSERT_TRUE(env.portal()->WorkThread()->WaitSessionWork(120000));
    // The last key is still accepted.
    EXPECT_EQ(R"({"error":1,"tglist":[]})", page->Get(Api("tg-list")).body);
    // Without a path this answers 150 in an active session, so the 1 shows that the session is
    // checked before the arguments.
    EXPECT_EQ(R"({"error":1})", page->Get(Api("tg")).body);
    EXPECT_EQ(R"({"error":1})", Get(Path("g")).body);
    EXPECT_EQ(R"({"error":1})", Create("h").body);
    EXPECT_EQ(R"({"error":1})", page->Put(Api("tg"), R"({"tgPath":")" + Path("g") + R"("})").body);
    for (const char* route : {"delete-tg", "move-tg", "set-tg-index", "start-tg", "stop-tg"})
        EXPECT_EQ(1, PathOp(route, Path("g"))) << route;
    // Closing the session must leave the gate on disk, since the next session loads it from there.
    EXPECT_TRUE(IsGateFolder(QString::fromStdString(Path("g"))));

    // The next session loads the gate again, started.
    ASSERT_EQ(0, env.Activate(*page, "tok-1").value("error").toInt(-1));
    ASSERT_TRUE(env.portal()->WorkThread()->WaitSessionWork(120000));
    const QJsonObject g = Get(Path("g")).json();
    EXPECT_EQ(g.value("error").toInt(-1), 0);
    EXPECT_EQ(g.value("enable").toInt(-1), 1);
}

TEST_F(GateRoutesTest, RoutesRacingSessionBuildsAndTeardownsNeitherCrashNorHang)
{
    ASSERT_EQ(0, Error(Create("g", R"("start":1)")));
    const std::string g = Path("g");
    // The key and origin are copied up front so that each thread can set up its own client instead
    // of sharing page.
    const std::string key = page->key;
    const std::string origin = env.serverOrigin();
    std::atomic<bool> done{false};
    std::atomic<int> served{0};
    RunBesideEvents([&] {
        std::vector<std::thread> callers;
        for (int t = 0; t < 3; ++t) {
            // t is captured by value because the loop changes it. The rest is captured by
            // reference, which holds because the threads are joined before those variables go
            // away.
            callers.emplace_back([&, t] {
                ApiClient c(env.port(), env.httpd().CertificateFile().toStdString());
                c.key = key;
                c.origin = origin;
                const std::string path = R"({"tgPath":")" + g + R"("})";
                const std::pair<const char*, const char*> calls[] = {
                    {"GET", "tg-list"},  {"POST", "stop-tg"}, {"POST", "start-tg"},
                    {"PUT", "tg"},       {"POST", "move-tg"}, {"GET", "tg-list"},
                };
                for (int i = 0; !done; ++i) {
                    // The offset t starts the three threads at tg-list, stop-tg and start-tg, so
                    // that different routes tend to overlap.
                    const auto& call = calls[(i + t) % 6];
                    const Reply r = c.RequestHere(call.first, Api(call.second), path, {});
                    const int e = r.json().value("error").toInt(-1);
                    EXPECT_EQ(200, r.status) << r.body;
                    // A PUT whose read met no session and whose update met
                    // the next one carries no owner: 153.
                    EXPECT_TRUE(e == 0 || e == 1 || e == 150 || e == 153) << call.second << " " << r.body;
                    ++served;
                }
            });
        }
        // The core's session signals, as its activation and close send them.
        for (int i = 0; i < 30; ++i) {
            // Each round closes and then activates, so the last one leaves a session to check. The
            // pause of 0 to 3 ms between the two lets the build meet the teardown at varying
            // points.
            emit env.core().sig_usrCloseActiveApp(QStringLiteral("u1"));
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 4));
            emit env.core().sig_usrActiveApp(QStringLiteral("u1"));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // An EXPECT, not an ASSERT: an early return would skip the joins, and destroying a
        // joinable std::thread terminates the program. The callers keep sending until this wait is
        // over, so they cover the last build too.
        EXPECT_TRUE(env.portal()->WorkThread()->WaitSessionWork(120000));
        done = true;
        for (std::thread& t : callers)
            t.join();
    });
    // Without a served request the checks inside the threads would have passed without testing
    // anything.
    EXPECT_GT(served.load(), 0);
    const QJsonObject list = page->Get(Api("tg-list")).json();
    EXPECT_EQ(0, list.value("error").toInt(-1));
    // After all the rebuilds the gate must be listed once, neither lost nor loaded twice.
    EXPECT_EQ(1, list.value("tglist").toArray().size());
}

}  // namespace
