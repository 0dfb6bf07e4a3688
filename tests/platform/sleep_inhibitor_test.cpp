// The hold against idle sleep, taken from a login1 of the test's own on a
// private bus: the call it makes, the lock it keeps while it lives, and a
// start without a bus or without login1.
#include "fake_login1.h"
#include "private_bus.h"

#include "platform/sleep_inhibitor.h"

#include "qt_gtest_print.h"

#include <QDBusConnection>
#include <QDebug>
#include <QProcess>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

QStringList* g_lines = nullptr;

void Capture(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (g_lines && message.startsWith(QLatin1String("Power Management")))
        g_lines->append(message);
}

// The "Power Management set" lines written while it lives.
class PowerLines {
public:
    PowerLines() : m_old(qInstallMessageHandler(Capture)) { g_lines = &lines; }
    ~PowerLines()
    {
        qInstallMessageHandler(m_old);
        g_lines = nullptr;
    }
    QStringList lines;

private:
    QtMessageHandler m_old;
};

const char kWhy[] = "Velbrook is active: file transfers keep running";

}  // namespace

TEST(SleepInhibitor, HoldsAnIdleSleepBlockLockUntilReleased)
{
    PrivateBus bus;
    ASSERT_TRUE(bus.Start());
    FakeLogin1 login1(bus.Address());
    ASSERT_TRUE(login1.Start());
    PowerLines log;
    // A child started while the lock is held, still running after the
    // client let go of it.
    QProcess child;
    {
        QDBusConnection client = QDBusConnection::connectToBus(bus.Address(), QStringLiteral("client"));
        auto inhibitor = std::make_unique<SleepInhibitor>();
        QSignalSpy taken(inhibitor.get(), &SleepInhibitor::taken);
        inhibitor->Take(client, QStringLiteral("Velbrook Client"), QLatin1String(kWhy));
        ASSERT_TRUE(taken.wait(30000));
        EXPECT_EQ(taken.at(0).at(0).toInt(), int(SleepInhibitor::Held));
        EXPECT_TRUE(inhibitor->IsHeld());
        EXPECT_EQ(log.lines, QStringList{QStringLiteral("Power Management set: 0")});

        const QList<FakeLogin1::Call> calls = login1.Calls();
        ASSERT_EQ(calls.size(), 1);
        EXPECT_EQ(calls[0].what, QStringLiteral("idle:sleep"));
        EXPECT_EQ(calls[0].who, QStringLiteral("Velbrook Client"));
        EXPECT_EQ(calls[0].why, QLatin1String(kWhy));
        EXPECT_EQ(calls[0].mode, QStringLiteral("block"));
        EXPECT_TRUE(login1.Held(0));

        // (cat waits for the input it never gets)
        child.start(QStringLiteral("cat"), QStringList());
        ASSERT_TRUE(child.waitForStarted(20000));
        EXPECT_TRUE(login1.Held(0));
        inhibitor.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("client"));
    }
    // Let go of by the client alone: the child does not keep it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !login1.Held(0); }, 30000));
    EXPECT_EQ(child.state(), QProcess::Running);
    child.closeWriteChannel();
    child.waitForFinished(20000);
}

// Without a bus or without login1 on it the start goes on without the
// lock; one line says why.
TEST(SleepInhibitor, WithoutLogin1TheStartGoesOnWithOneLine)
{
    PrivateBus bus;
    ASSERT_TRUE(bus.Start());
    const struct {
        QString address;
        int result;
        QString line;
    } cases[] = {
        {bus.Address(), SleepInhibitor::Refused,
         "Power Management set: 2 (org.freedesktop.DBus.Error.ServiceUnknown)"},
        {"unix:path=/nonexistent/velbrook-test-bus", SleepInhibitor::NoBus, "Power Management set: 1 ("},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address.toStdString());
        const QString name = QStringLiteral("no-login1-%1").arg(++round);
        {
            PowerLines log;
            QDBusConnection client = QDBusConnection::connectToBus(c.address, name);
            SleepInhibitor inhibitor;
            QSignalSpy taken(&inhibitor, &SleepInhibitor::taken);
            inhibitor.Take(client, QStringLiteral("Velbrook Client"), QLatin1String(kWhy));
            ASSERT_TRUE(taken.count() == 1 || taken.wait(30000));
            EXPECT_EQ(taken.at(0).at(0).toInt(), c.result);
            EXPECT_FALSE(inhibitor.IsHeld());
            ASSERT_EQ(log.lines.size(), 1) << log.lines.join('\n').toStdString();
            EXPECT_TRUE(log.lines[0].startsWith(c.line)) << log.lines[0].toStdString();
        }
        QDBusConnection::disconnectFromBus(name);
    }
}
