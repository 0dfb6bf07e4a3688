/*
 * Raises SIGTERM, SIGINT and SIGHUP in the test's own process and checks that QuitSignals turns
 * each into a close event for the application and a quitRequested signal. CloseCounter counts the
 * events in a filter, while WaitFor runs the event loop that delivers them.
 */
#include "platform/quit_signals.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>

namespace {

// Counts the close events the application object receives.
class CloseCounter : public QObject {
public:
    CloseCounter() { qApp->installEventFilter(this); }
    ~CloseCounter() override { qApp->removeEventFilter(this); }
    int closes = 0;

protected:
    bool eventFilter(QObject* obj, QEvent* e) override
    {
        if (obj == qApp && e->type() == QEvent::Close) {
            ++closes;
            return true; // the application itself would close its windows
        }
        return false;
    }
};

// The counter is a reference, read again every 5 ms, because nothing signals its change. After 30
// seconds the loop ends anyway and the last comparison gives false.
bool WaitFor(const int& counter, int value)
{
    QEventLoop loop;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (counter >= value)
            loop.quit();
    });
    tick.start(5);
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    return counter >= value;
}

} // namespace

TEST(QuitSignals, TermIntAndHupReachTheApplicationAsCloseEvents)
{
    CloseCounter counter;
    int signalled = 0;
    {
        QuitSignals quit(qApp);
        // Without the handlers in place the first raise would end the test program, as that is the
        // default action of these signals.
        ASSERT_TRUE(quit.isActive());
        QObject::connect(&quit, &QuitSignals::quitRequested, [&](int n) {
            EXPECT_TRUE(n == SIGTERM || n == SIGINT || n == SIGHUP);
            ++signalled;
        });
        int expected = 0;
        // One signal at a time, with the count reaching 1, 2 and 3, so a lost one is reported by
        // its number.
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            ASSERT_EQ(raise(sig), 0);
            ++expected;
            ASSERT_TRUE(WaitFor(counter.closes, expected)) << sig;
        }
        EXPECT_EQ(counter.closes, 3);
        EXPECT_EQ(signalled, 3);

        // Only one owner of the handlers at a time.
        QuitSignals other(qApp);
        EXPECT_FALSE(other.isActive());
    }
    // Afterwards the earlier handlers are back.
    struct sigaction current {};
    // With a null new action sigaction only reads the current one.
    sigaction(SIGTERM, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
}
