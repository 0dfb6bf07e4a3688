// Connection floods: a thousand idle, half-open (unfinished TLS handshake)
// and unfinished-request connections held open must not keep the page's
// requests out, nor must a handler that waits; a connection that has not
// delivered a whole request is closed after the short timeout, one that has
// keeps the normal one.
#include "api_test_support.h"
#include "raw_connection.h"

#include "httpd/httpd_internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {
constexpr int kHeld = 1000;
}

TEST(Flood, PageIsServedWhileAThousandConnectionsAndAWaitingHandlerAreHeld)
{
    ApiEnv env;
    ASSERT_TRUE(env.ok());
    // A long first timeout: the held connections stay for the whole test,
    // so it is the connection handling, not the timeout, that lets the
    // page in.
    ASSERT_TRUE(env.Restart(120, 120));
    if (!CanHoldBothEnds(kHeld))
        GTEST_SKIP() << "the open-file limit cannot hold the flood on both ends";
    EXPECT_GE(env.httpd().ConnectionLimit(), unsigned(kHeld + 10));

    // A handler that waits (as a file chooser does) holds no connection
    // but its own.
    Latch latch;
    g_holdLatch = &latch;
    GET("/test/hold", HoldRoute);
    Reply held;
    std::thread waiting([&] {
        ApiClient c(env.port(), env.httpd().CertificateFile().toStdString());
        held = c.RequestHere("GET", "/test/hold", "", {});
    });
    ASSERT_TRUE(PumpUntil([&] { return latch.inside == 1; }));

    HeldConnections flood(env.port(), kHeld);
    ASSERT_EQ(kHeld, flood.Count());
    ASSERT_TRUE(PumpUntil([&] { return env.httpd().OpenConnections() >= unsigned(kHeld + 1); }))
        << env.httpd().OpenConnections();

    auto page = env.Page();
    const auto t0 = std::chrono::steady_clock::now();
    const Reply app = page->Get(Api("app"));
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(0, app.curlCode);
    EXPECT_EQ(0, app.json().value("error").toInt(-1)) << app.body;
    std::printf("GET app on a new connection behind %d held connections: %.1f ms\n", kHeld, ms);
    // A whole session still works: activation, a keyed request, a preflight.
    ASSERT_EQ(0, env.Activate(*page, "tok-1").value("error").toInt(-1));
    EXPECT_EQ(R"({"error":0,"pkgEvents":[],"taskEvents":[],"tasks":[]})",
              page->Post(Api("keepalive"), "").body);
    EXPECT_EQ(204, page->Request("OPTIONS", Api("keepalive")).status);
    EXPECT_EQ(0, page->ConnectionsOpened());  // none new: kept alive
    // Nothing of the flood was dropped to make room.
    EXPECT_GE(env.httpd().OpenConnections(), unsigned(kHeld + 2));
    for (int fd : flood.Sockets())
        ASSERT_FALSE(PeerClosed(fd, 0));

    latch.Open();
    RunBesideEvents([&] { waiting.join(); });
    EXPECT_EQ(R"({"error":0})", held.body);
    g_holdLatch = nullptr;
}

TEST(Flood, OnlyConnectionsThatDeliveredARequestOutliveTheShortTimeout)
{
    ApiEnv env;
    ASSERT_TRUE(env.ok());
    ASSERT_TRUE(env.Restart(1, 60));
    auto page = env.Page();
    EXPECT_EQ(0, page->Get(Api("app")).json().value("error").toInt(-1));
    {
        HeldConnections flood(env.port(), 40);
        ASSERT_EQ(40, flood.Count());
        // Every connection of the flood is closed by the server; the page's
        // own stays.
        ASSERT_TRUE(PumpUntil([&] { return env.httpd().OpenConnections() == 1; }))
            << env.httpd().OpenConnections();
        for (int fd : flood.Sockets())
            EXPECT_TRUE(PeerClosed(fd, 120000));
    }
    // Idle beyond the short timeout, the page's connection is still the one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(0, page->Get(Api("app")).json().value("error").toInt(-1));
    EXPECT_EQ(0, page->ConnectionsOpened());  // none new: kept alive
}
