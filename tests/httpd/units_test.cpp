// The pieces without a server: the JSON writer and the task shapes, body
// conversions, origins, Host headers and ids.
#include "core/base/json_out.h"
#include "httpd/body_reader.h"
#include "httpd/handler_pool.h"
#include "httpd/origin_policy.h"
#include "httpd/task_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

namespace {

// A parse error is recorded with EXPECT, so the calling test goes on with an empty object and its
// later lookups see undefined values. A text whose root is an array also comes back as an empty
// object.
QJsonObject Parse(const std::string& text)
{
    QJsonParseError e{};
    const QJsonDocument d = QJsonDocument::fromJson(QByteArray::fromStdString(text), &e);
    EXPECT_EQ(QJsonParseError::NoError, e.error) << text;
    return d.object();
}

// The id holds a quote and a backslash, and the name non-ASCII letters and a newline, so a test
// that parses the output back also checks escaping. tgPath stays unset, which lets tests see that
// member left out.
RealTimeTask SampleTask()
{
    RealTimeTask t;
    t.taskId = "t\"1\\";
    t.taskName = QString::fromUtf8("r\xc3\xa9sum\xc3\xa9\n.txt");
    // This is 1099511627779. Cut to 32 bits it would be 3, so a narrowing anywhere on the way to
    // the text shows.
    t.taskSize = (1ull << 40) + 3;
    t.taskBuildTime = 1700000000;
    t.pkgID = "pk1";
    t.fileNum = 3;
    t.taskState = 1;
    t.transferFlag = 17;
    t.finishSize = 9007199254740993;  // above 2^53: still whole, no exponent
    t.percent = 12.5f;
    return t;
}

}  // namespace

TEST(JsonOut, CompactEscapedAndNumbers)
{
    JsonOut out;
    out.BeginObject()
        .Member("s", QString::fromUtf8("a\"b\\c\x01\t\xe2\x82\xac"))
        .Member("big", 4294967296ll)
        .Member("neg", -5)
        .Member("half", 12.5f)
        .Member("hundred", 100.0f)
        .Member("nan", std::numeric_limits<double>::quiet_NaN())
        .Member("t", true);
    // Empty containers sit between siblings to check the commas: one is due after 1 and after {},
    // none directly after an opening bracket.
    out.Key("a").BeginArray().Int(1).BeginObject().EndObject().BeginArray().EndArray().EndArray();
    out.EndObject();
    EXPECT_EQ(R"({"s":"a\"b\\c\u0001\t€","big":4294967296,"neg":-5,"half":12.5,"hundred":100,)"
              R"("nan":null,"t":true,"a":[1,{},[]]})",
              out.Text());
    EXPECT_EQ(R"({"error":8})", BuildErrorJson(8));
}

// String has two ways in, UTF-16 from a QString and ready UTF-8 bytes. The test compares them with
// each other, so it holds whatever escapes the writer picks, as long as both agree.
TEST(JsonOut, TextFromQtStringsEqualsItsUtf8)
{
    // The samples cover a null string, 0x1f as the last control character JSON must escape, U+FFFF
    // at the top of the three-byte range, and a surrogate pair that has to become one four-byte
    // sequence. In the last one the two surrogates are kept apart by text, so neither has a
    // partner and the direct way must substitute what toUtf8 does.
    const QString samples[] = {
        QString(),
        QStringLiteral("plain ascii / path.bin"),
        QString::fromUtf8("\x7f\x1f\"\\\b\f\n\r\t"),
        QString::fromUtf8("\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xe4\xb8\xad\xe6\x96\x87 \xef\xbf\xbf"),
        QString::fromUtf8("\xf0\x9f\x98\x80 surrogate pair"),
        QString(QChar(0xd800)) + QStringLiteral("unpaired") + QChar(0xdc00),
    };
    for (const QString& text : samples) {
        JsonOut direct, viaUtf8;
        direct.String(text);
        const QByteArray utf8 = text.toUtf8();
        viaUtf8.String(utf8.constData(), static_cast<std::size_t>(utf8.size()));
        EXPECT_EQ(viaUtf8.Text(), direct.Text()) << text.toStdString();
    }
}

// The answer must depend on the content of the records alone, whether a list shares its storage
// with an earlier one or is built anew from equal values.
TEST(TaskJson, KeepAliveTextFollowsEveryChangeOfItsTasks)
{
    QList<RealTimeTask> list{SampleTask(), SampleTask()};
    const std::string first = BuildKeepAliveJson(0, {}, {}, list);
    EXPECT_EQ(first, BuildKeepAliveJson(0, {}, {}, QList<RealTimeTask>(list)));  // the same records
    EXPECT_EQ(first, BuildKeepAliveJson(0, {}, {}, QList<RealTimeTask>{SampleTask(), SampleTask()}));

    // The copy shares its storage with list until the write through operator[] detaches it, so
    // list keeps the old name and the two differ in one field.
    QList<RealTimeTask> renamed = list;
    renamed[0].taskName = QStringLiteral("renamed");
    const std::string changed = BuildKeepAliveJson(0, {}, {}, renamed);
    EXPECT_NE(changed.find("\"renamed\""), std::string::npos);
    list[1].taskState = 99;  // the list kept from the first answer changes too
    EXPECT_NE(BuildKeepAliveJson(0, {}, {}, list).find("\"taskState\":99"), std::string::npos);
    // Asking again for the renamed list after another list was written must give its own text, not
    // the latest one.
    EXPECT_EQ(changed, BuildKeepAliveJson(0, {}, {}, renamed));
    EXPECT_EQ(R"({"error":3,"pkgEvents":[],"taskEvents":[],"tasks":[]})", BuildKeepAliveJson(3, {}, {}, {}));
}

TEST(TaskJson, ListEntriesSingleTasksAndFiles)
{
    EXPECT_EQ(R"({"error":0,"totalNum":0,"tasks":[]})", BuildTaskListJson(0, 0, {}));

    RealTimeTask gate = SampleTask();
    gate.tgPath = "/Users/a/Gate";
    // totalNum is passed separately and is not the length of the list: 15 is reported with two
    // entries.
    const QJsonObject list = Parse(BuildTaskListJson(0, 15, {SampleTask(), gate}));
    EXPECT_EQ(15, list.value("totalNum").toInt());
    const QJsonArray tasks = list.value("tasks").toArray();
    ASSERT_EQ(2, tasks.size());
    const QJsonObject first = tasks[0].toObject();
    EXPECT_EQ(17, first.value("transferFlag").toInt());
    EXPECT_FALSE(first.contains("tgPath"));
    EXPECT_EQ("/Users/a/Gate", tasks[1].toObject().value("tgPath").toString());
    EXPECT_EQ("t\"1\\", first.value("taskId").toString());
    EXPECT_EQ(QString::fromUtf8("r\xc3\xa9sum\xc3\xa9\n.txt"), first.value("taskName").toString());
    EXPECT_EQ("pk1", first.value("packageId").toString());
    // 2^40 + 3 is far below 2^53, so a double holds it exactly and a result off by one would fail
    // here.
    EXPECT_DOUBLE_EQ(double((1ull << 40) + 3), first.value("taskSize").toDouble());
    EXPECT_DOUBLE_EQ(12.5, first.value("transfer").toObject().value("percent").toDouble());
    // The exact count catches a member added or lost without a check of its own. The single-task
    // answer below also has 15, because it drops transferFlag and gains error.
    EXPECT_EQ(15, first.size());  // tgPath absent
    EXPECT_EQ(9, first.value("transfer").toObject().size());
    // A value above 2^32 is written whole.
    EXPECT_NE(std::string::npos, BuildTaskListJson(0, 1, {SampleTask()}).find(R"("taskSize":1099511627779)"));
    // The text is searched instead of parsed, because a double cannot hold 2^53 + 1: read back
    // through one, the value would turn into 9007199254740992 and hide a rounding writer.
    EXPECT_NE(std::string::npos, BuildTaskListJson(0, 1, {SampleTask()}).find(R"("finishSize":9007199254740993)"));

    // Single task: "error" first, no "transferFlag"; an empty record still
    // carries every member.
    const std::string single = BuildTaskJson(3, RealTimeTask());
    EXPECT_EQ(0u, single.find(R"({"error":3,"taskId":"")"));
    const QJsonObject empty = Parse(single);
    EXPECT_FALSE(empty.contains("transferFlag"));
    EXPECT_FALSE(empty.contains("tgPath"));
    EXPECT_EQ(15, empty.size());
    // The default of -1 tells a written 0 from a member that is missing or not a number.
    EXPECT_EQ(0, empty.value("transfer").toObject().value("percent").toInt(-1));

    RealTimeFile f;
    f.fileId = "fl1";
    f.task_id = "t1";
    const QJsonObject files = Parse(BuildFileListJson(0, {f, RealTimeFile()}));
    ASSERT_EQ(2, files.value("files").toArray().size());
    const QJsonObject file = files.value("files").toArray()[0].toObject();
    EXPECT_EQ(14, file.size());
    EXPECT_EQ("t1", file.value("task_id").toString());
    EXPECT_EQ(R"({"error":0,"files":[]})", BuildFileListJson(0, {}));
}

TEST(TaskJson, KeepAliveAnswer)
{
    EXPECT_EQ(R"({"error":1,"pkgEvents":[],"taskEvents":[],"tasks":[]})", BuildKeepAliveJson(1, {}, {}, {}));
    PackageEvent p{"pk", "pr", 512, 0};
    // The neighbouring numbers differ on purpose: paramint must read 3, so a swap with the 4
    // beside it would show.
    TaskEvent e{"t1", 3, 4, 0};
    const QJsonObject k = Parse(BuildKeepAliveJson(0, {p}, {e}, {SampleTask()}));
    EXPECT_EQ("pk", k.value("pkgEvents").toArray()[0].toObject().value("packageId").toString());
    EXPECT_EQ(512, k.value("pkgEvents").toArray()[0].toObject().value("event").toInt());
    EXPECT_EQ(3, k.value("taskEvents").toArray()[0].toObject().value("paramint").toInt());
    // SampleTask sets transferFlag to 17, so its absence comes from the shape of this answer and
    // not from an unset value.
    EXPECT_FALSE(k.value("tasks").toArray()[0].toObject().contains("transferFlag"));
}

TEST(BodyReader, NumbersTypesAndIds)
{
    struct IntCase {
        double in;
        int out;
    };
    // A number that is not whole or does not fit an int gives 0 and is neither rounded nor
    // clamped: 2.5 gives 0, and 2147483648, one above the largest int, gives 0 too. The smallest
    // int is spelled as a subtraction because 2147483648 itself is not an int literal.
    for (const IntCase c : {IntCase{3, 3}, {-3, -3}, {2.5, 0}, {9887.5, 0}, {2147483647.0, 2147483647},
                            {2147483648.0, 0}, {-2147483648.0, -2147483647 - 1}, {1e300, 0}})
        EXPECT_EQ(c.out, JsonNumberToInt(c.in)) << c.in;

    const QJsonObject o = QJsonDocument::fromJson(
        R"({"n":-5.7,"huge":1e30,"s":"11","b":false,"l":["a",1,"b",null],"notList":"a"})").object();
    // Unlike JsonNumberToInt, this reader drops the fraction towards zero, so -5.7 gives -5.
    EXPECT_EQ(-5, *ReadInt64IfGiven(o, "n"));
    // Going through the signed value makes the conversion well defined: -5 wraps to 2^64 - 5,
    // while a negative double cast straight to unsigned would be undefined.
    EXPECT_EQ(static_cast<quint64>(-5), static_cast<quint64>(*ReadInt64IfGiven(o, "n")));
    EXPECT_FALSE(ReadInt64IfGiven(o, "huge"));
    EXPECT_FALSE(ReadInt64IfGiven(o, "s"));
    // The string "11" is not converted. A member of the wrong type gets the default, just like a
    // missing one.
    EXPECT_EQ(10, ReadInt(o, "s", 10));
    EXPECT_EQ(10, ReadInt(o, "missing", 10));
    EXPECT_EQ("", ReadString(o, "n"));
    EXPECT_FALSE(*ReadBoolIfGiven(o, "b"));
    EXPECT_FALSE(ReadBoolIfGiven(o, "n"));
    // Entries that are not strings are skipped and the rest keep their order. The extra
    // parentheses stop the macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ((QList<QString>{"a", "b"}), ReadStringList(o, "l"));
    EXPECT_TRUE(ReadStringList(o, "notList").isEmpty());

    // The length is passed explicitly, and null with length 0 reads as an empty body. A wrong root
    // type and a cut-off text give the same empty result, so callers cannot tell these cases
    // apart.
    EXPECT_TRUE(BodyObject(nullptr, 0).isEmpty());
    EXPECT_TRUE(BodyObject("[1]", 3).isEmpty());
    EXPECT_TRUE(BodyObject("{\"a\":", 5).isEmpty());
    EXPECT_EQ(1, BodyArray("[1]", 3).size());

    // A member that replaces an earlier object or array of its name would
    // leak in Qt's parser: such a body reads as one that does not parse.
    // Repeated names of other values read as Qt reads them.
    for (const char* leaking : {R"({"a":{"b":1},"a":2})", R"({"taskType":"upload","fileIds":["x"],"fileIds":[]})",
                                R"({"o":{"a":[1],"a":[2]}})", R"([{"a":{},"a":{}}])",
                                R"({"a":{},"a":1}})"}) {
        // Both readers get each text, although a root of the other type would be empty anyway. The
        // check that counts is BodyObject for the object roots and BodyArray for the array root.
        EXPECT_TRUE(BodyObject(leaking, int(std::strlen(leaking))).isEmpty()) << leaking;
        EXPECT_TRUE(BodyArray(leaking, int(std::strlen(leaking))).isEmpty()) << leaking;
    }
    // These stay readable because the replaced value is a plain number, or because the same name
    // sits at two different levels and nothing is replaced.
    for (const char* kept : {R"({"a":1,"a":2,"b":"x"})", R"({"a":1,"a":{"b":1}})", R"({"a":"x","b":{"a":[]}})"}) {
        const QJsonObject read = BodyObject(kept, int(std::strlen(kept)));
        EXPECT_FALSE(read.isEmpty()) << kept;
        EXPECT_EQ(QJsonDocument::fromJson(kept).object(), read) << kept;
    }
    // The brackets balance, so syntax is not the reason for refusal: the nesting goes beyond what
    // Qt's parser accepts. Had it been read, the outer array would have one element.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    EXPECT_TRUE(BodyArray(deep.data(), int(deep.size())).isEmpty());

    // An empty id passes, and so do dots inside a name. Refused are the whole names "." and "..",
    // both kinds of slash, and a newline.
    for (const char* good : {"", "1700000000flab12", "pk-1_x.y", "a..b"})
        EXPECT_TRUE(IsSafeId(good)) << good;
    for (const char* bad : {".", "..", "../x", "a/b", "a\\b", "x\ny"})
        EXPECT_FALSE(IsSafeId(bad)) << bad;
}

TEST(OriginPolicy, OriginsAndHosts)
{
    struct O {
        const char* in;
        const char* out;
    };
    // An empty result means the text is no usable origin. Host letters are lowered and the
    // scheme's default port is dropped, so https with :443 equals https without a port, while 8080
    // stays. A path, a user name, a port outside 1 to 65535 or a signed port refuses the whole
    // text.
    const O origins[] = {
        {"https://Files.Example.com", "https://files.example.com"},
        {"https://files.example.com:443", "https://files.example.com"},
        {"http://127.0.0.1:80", "http://127.0.0.1"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://[::1]:9000", "http://[::1]:9000"},
        {"null", ""},
        {"file://", ""},
        {"https://a.example/path", ""},
        {"https://user@a.example", ""},
        {"https://a.example:0", ""},
        {"https://a.example:70000", ""},
        {"https://a.example:+1", ""},
        {"https://a.exa mple", ""},
        {"", ""},
    };
    for (const O& o : origins)
        EXPECT_EQ(QString(o.out), NormalizeOrigin(o.in)) << o.in;
    // Here a path and query are cut off, where NormalizeOrigin refuses them. The result has the
    // same form, so the two can be compared as strings.
    EXPECT_EQ("https://files.example.com", OriginOfUrl("https://files.example.com/app/login?x=1"));
    EXPECT_EQ("http://10.0.0.2:8080", OriginOfUrl("http://10.0.0.2:8080"));
    EXPECT_EQ("", OriginOfUrl("ftp://x.example"));
    EXPECT_EQ("http://127.0.0.1:5000", OriginOfServer(false, "127.0.0.1", 5000));
    EXPECT_EQ("https://h.example", OriginOfServer(true, "H.example", 443));

    OriginPolicy p;
    // Saved servers are given as URLs and reduced to their origins. An entry that yields none must
    // not spoil the one beside it.
    p.SetSavedServers({"https://files.example.com/app", "not a url"});
    p.SetExtra({"http://localhost:3000"});
    p.SetSessionServer("http://127.0.0.1:5000");
    // The second argument tells whether a session is active. It matters for the session server,
    // while saved and extra origins are accepted without one.
    EXPECT_TRUE(p.Allowed("https://FILES.example.com", false));
    EXPECT_TRUE(p.Allowed("http://localhost:3000", false));
    EXPECT_FALSE(p.Allowed("http://localhost:3001", false));
    EXPECT_FALSE(p.Allowed("http://127.0.0.1:5000", false));  // no active session
    EXPECT_TRUE(p.Allowed("http://127.0.0.1:5000", true));
    EXPECT_FALSE(p.Allowed("null", true));
    EXPECT_FALSE(p.Allowed(nullptr, true));
    // A verdict kept for the next request follows every change of the
    // policy, and belongs to its own policy.
    p.SetSavedServers({});
    // The same string was accepted above, so a verdict kept across the change of servers would
    // show here.
    EXPECT_FALSE(p.Allowed("https://FILES.example.com", false));
    p.SetSavedServers({"https://files.example.com"});
    EXPECT_TRUE(p.Allowed("https://FILES.example.com", false));
    {
        // A new policy has no servers. Asking it right after p accepted this origin, and then p
        // again, shows that neither answers with the other's verdict.
        OriginPolicy other;
        EXPECT_FALSE(other.Allowed("https://FILES.example.com", false));
    }
    EXPECT_TRUE(p.Allowed("https://FILES.example.com", false));
    p.SetExtra({});
    EXPECT_FALSE(p.Allowed("http://localhost:3000", false));
    p.SetSessionServer("http://127.0.0.1:5001");
    EXPECT_FALSE(p.Allowed("http://127.0.0.1:5000", true));
    p.Clear();
    EXPECT_FALSE(p.Allowed("https://FILES.example.com", false));

    struct H {
        const char* host;
        bool ok;
    };
    // The port must be there and match as a whole: 98870 and 988 fail although they share digits
    // with 9887. Case and surrounding blanks do not matter, but a trailing dot, another loopback
    // address or text after the bracket does.
    const H hosts[] = {
        {"localhost:9887", true}, {"LOCALHOST:9887", true}, {"127.0.0.1:9887", true},
        {"[::1]:9887", true},     {"api.velbrook.local:9887", true}, {"localhost:9888", false},
        {"localhost", false},     {"evil.example:9887", false}, {"127.0.0.2:9887", false},
        {"localhost.:9887", false}, {"", false},
        {" Api.Velbrook.LOCAL:9887\t", true}, {"localhost:9887\r", true}, {"localhost:98870", false},
        {"localhost:988", false}, {":9887", false}, {"[::1]x:9887", false},
    };
    for (const H& h : hosts)
        EXPECT_EQ(h.ok, HostNamesLocalApi(h.host, "api.velbrook.local", 9887)) << h.host;
    EXPECT_FALSE(HostNamesLocalApi(nullptr, "x", 9887));
}

TEST(HandlerPool, ThreadsOnDemandUpToTheLimitAndADrainThatWaitsForEveryJob)
{
    // The pool is declared before the mutex and the condition variable and so is destroyed after
    // them. The jobs use both by reference, so they must all have finished by the end of the
    // drain.
    HandlerPool pool(2);
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> ran{0};
    const auto blocking = [&] {
        std::unique_lock<std::mutex> l(m);
        // The predicate also covers the job that starts after the release: it finds the flag set
        // and goes through without waiting for a notification.
        cv.wait(l, [&] { return release; });
        ++ran;
    };
    for (int i = 0; i < 3; ++i) {
        // A reservation comes before each Run. Three succeed with a limit of two, so the limit
        // bounds threads and not accepted jobs.
        ASSERT_TRUE(pool.Reserve());
        pool.Run(blocking);
    }
    // The third waits for a free thread instead of making one.
    EXPECT_EQ(2u, pool.Threads());
    std::atomic<int> pokes{0};
    std::thread drain([&] {
        // All jobs are blocked when the drain starts, and the third call of its callback frees
        // them. A Drain that returned early would leave ran below 3, and one that stopped calling
        // back would hang.
        pool.Drain(
            [&] {
                if (++pokes == 3) {
                    // The flag changes under the mutex the jobs wait with. Without it, a job could
                    // test the flag, miss the notification and sleep on.
                    std::lock_guard<std::mutex> l(m);
                    release = true;
                    cv.notify_all();
                }
            },
            std::chrono::milliseconds(1));
    });
    drain.join();
    EXPECT_EQ(3, ran.load());
    EXPECT_GE(pokes.load(), 3);
    // No new work once drained.
    EXPECT_FALSE(pool.Reserve());
}
