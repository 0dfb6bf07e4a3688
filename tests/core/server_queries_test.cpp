/*
 * Runs the core's server queries and interrupt reports against a development server on the
 * loopback address, and checks result codes, headers and request counts. SetUp seeds one user, one
 * package and one file, points the core at the server and then forgets the requests so far, so
 * tests count from zero. A scripted rule replaces the server's own answer for a path until another
 * rule or a clear. The interrupt tests drive the hourly limit with a clock of their own, so no
 * real time has to pass.
 */
#include "core/halvo_core.h"
#include "core/base/rest_http.h"
#include "halvo_core_peer.h"
#include "test_dirs.h"

#include "dev_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using velbrook::devserver::DevServer;
using velbrook::devserver::Rule;

constexpr char kKey[] = "0123456789ABCDEF0123456789ABCDEF";
constexpr char kToken[] = "tok-q";

class ServerQueries : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(srv_.start());
        ASSERT_TRUE(srv_.addUser("u1", "alice", kToken));
        velbrook::devserver::Package p;
        p.id = "p1";
        p.sender = "u1";
        p.title = "T";
        ASSERT_TRUE(srv_.addPackage(p));
        velbrook::devserver::File f;
        f.id = "f1";
        f.packageId = "p1";
        f.name = "a.txt";
        f.content = "x";
        ASSERT_TRUE(srv_.addFile(f));
        core_ = std::make_unique<HalvoCore>(kKey, 1);
        HalvoCoreTestPeer::SetServer(*core_, 0, "127.0.0.1", srv_.port(), kToken);
        srv_.clearRequests();
    }
    // The timeout is set through a free function and outlives the fixture, so it is reset here
    // even when a test stops early.
    void TearDown() override { SetRestTimeoutMs(0); }

    // Members are destroyed in reverse order: the core goes first, then the server, and the data
    // folder last.
    ScopedAppData data_;
    DevServer srv_;
    std::unique_ptr<HalvoCore> core_;
};

TEST_F(ServerQueries, ResultsAreShiftedByAThousand)
{
    PackageStat_t pkg;
    EXPECT_EQ(core_->GetPackageOnServer(0, "p1", pkg), 0);
    EXPECT_STREQ(pkg.title, "T");

    // The server's own code 147 comes back as 1147; 0 is the one result that is not shifted.
    srv_.script("GET", "/halvo/api/v1/packages/p1", Rule::fixed(200, "{\"errno\":147}"));
    EXPECT_EQ(core_->GetPackageOnServer(0, "p1", pkg), 1147);
    srv_.script("GET", "/halvo/api/v1/packages/p1", Rule::fixed(200, "{\"is_disable\":1}"));
    EXPECT_EQ(core_->GetPackageOnServer(0, "p1", pkg), 1171);
    srv_.script("GET", "/halvo/api/v1/packages/p1", Rule::nonJson());
    EXPECT_EQ(core_->GetPackageOnServer(0, "p1", pkg), 1001);
    // The limit of 300 ms runs out long before the scripted delay of 3000 ms, which gives 1028.
    SetRestTimeoutMs(300);
    srv_.script("GET", "/halvo/api/v1/packages/p1", Rule::delay(3000));
    EXPECT_EQ(core_->GetPackageOnServer(0, "p1", pkg), 1028);
    SetRestTimeoutMs(0);
    srv_.clearScripts();

    FileStat_t f;
    EXPECT_EQ(core_->GetFileOnServer(0, "f1", f), 0);
    EXPECT_STREQ(f.name, "a.txt");
    std::vector<FileStat_t> files;
    int total = 0;
    EXPECT_EQ(core_->GetPackageFilesOnServer(0, "p1", 1, 200, total, files), 0);
    EXPECT_EQ(total, 1);
    EXPECT_EQ(core_->GetFilesOnServer(0, {"f1", "f1"}, files), 0);
    // The list is appended to and a repeated id is not merged: 1 from the package query + 2 = 3.
    EXPECT_EQ(files.size(), 3u);
    EXPECT_EQ(core_->GetFileOnServer(1, "f1", f), 1000 + velbrook::devserver::kErrForbidden);
    EXPECT_EQ(core_->ResetDownloadPKGOnServer("p1"), 0);
    EXPECT_EQ(srv_.requestCount("POST", "/halvo/api/v1/packages/p1/transfer"), 1u);
}

TEST_F(ServerQueries, SessionFromTheCore)
{
    // UTC+8 (POSIX counts west, so the sign is turned).
    const char* oldTz = std::getenv("TZ");
    // Copied at once, because the pointer from getenv may no longer be valid after setenv.
    const std::string saved = oldTz ? oldTz : "";
    setenv("TZ", "XST-8", 1);
    // Makes the C library take up the changed TZ. The zone belongs to the whole process, so it is
    // put back before the first assertion can leave the test.
    tzset();
    PackageStat_t pkg;
    core_->GetPackageOnServer(0, "p1", pkg);
    if (oldTz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    const auto r = srv_.requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].header("x-us-token"), kToken);
    EXPECT_EQ(r[0].header("time-zone"), "-8");
    EXPECT_EQ(r[0].header("accept-language"), "en");

    ASSERT_EQ(core_->SetLanguage(2), 0);
    core_->GetPackageOnServer(0, "p1", pkg);
    // The language is read for each request, so a change shows in the next one without a new core.
    EXPECT_EQ(srv_.requests().back().header("accept-language"), "zh-tw");
}

TEST_F(ServerQueries, NoActivationMeansATransportFailure)
{
    HalvoCore fresh(kKey, 1);
    PackageStat_t pkg;
    const int r = fresh.GetPackageOnServer(0, "p1", pkg);
    // The bounds accept any transport code from 1 to 99 after the shift, without fixing which one.
    EXPECT_GT(r, 1000);
    EXPECT_LT(r, 1100);
    EXPECT_TRUE(srv_.requests().empty());
}

TEST_F(ServerQueries, InterruptReportsAtMostHourly)
{
    qint64 now = 5000000;
    HalvoCoreTestPeer::SetInterruptClock(*core_, [&now] { return now; });
    QStringList lookups;
    // Notes each lookup, so the test can also see when the core did not ask.
    core_->SetTaskPackageLookup([&](int direction, const QString& task) {
        lookups << QString("%1:%2").arg(direction).arg(task);
        return task == "empty" ? QString() : QStringLiteral("p1");
    });
    auto reports = [&] { return srv_.requestCount("POST", "/halvo/api/v1/transfer_error"); };

    core_->SetTransferInterrupt(0, "t1", 9);
    EXPECT_EQ(reports(), 1u);
    now += 600;
    // 600 seconds after the first report the same task is still held back.
    core_->SetTransferInterrupt(0, "t1", 9);
    EXPECT_EQ(reports(), 1u);
    core_->SetTransferInterrupt(0, "t2", 9);  // another task of the same package
    EXPECT_EQ(reports(), 2u);
    now = 5000000 + 3600;
    core_->SetTransferInterrupt(0, "t1", 9);
    // Exactly 3600 seconds is still within the hour; 3601 is the first value that reports again.
    EXPECT_EQ(reports(), 2u);
    now = 5000000 + 3601;
    core_->SetTransferInterrupt(0, "t1", 11);
    EXPECT_EQ(reports(), 3u);

    // A task whose scheduler lists no file: nothing now, nothing within the hour.
    core_->SetTransferInterrupt(1, "empty", 4);
    now += 60;
    core_->SetTransferInterrupt(1, "empty", 4);
    EXPECT_EQ(reports(), 3u);
    // Seven interrupts led to four lookups: the limit is checked first, and a task held back is
    // not looked up. The empty answer counts as well, so "empty" is not asked for twice.
    EXPECT_EQ(lookups, (QStringList{"0:t1", "0:t2", "0:t1", "1:empty"}));

    const auto errors = srv_.transferErrors();
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].packageId, "p1");
    EXPECT_EQ(errors[0].operation, "upload");
    EXPECT_EQ(errors[2].err, 11);
    // One entry per task, for t1, t2 and "empty"; repeats reuse theirs.
    EXPECT_EQ(HalvoCoreTestPeer::InterruptEntries(*core_), 3);
}

TEST_F(ServerQueries, InterruptWithoutSchedulersSendsNothing)
{
    // Without a lookup no package can be named, so nothing is sent, but both calls are remembered,
    // even the one with direction 5.
    core_->SetTransferInterrupt(0, "t1", 9);
    core_->SetTransferInterrupt(5, "t2", 9);
    EXPECT_TRUE(srv_.requests().empty());
    EXPECT_EQ(HalvoCoreTestPeer::InterruptEntries(*core_), 2);
}

}  // namespace
