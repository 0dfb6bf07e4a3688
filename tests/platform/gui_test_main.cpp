// Test main for programs that show windows: a private Xvfb display, a
// QApplication, and application data in a temporary folder of its own.
#include "event_loop.h"
#include "xvfb_display.h"

#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// One test must not break the next: a test that quit the application
// without running its event loop fails, and the pending quit is taken.
class QuitLeftPending : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        if (!ApplicationIsQuitting())
            return;
        ADD_FAILURE() << "the test quit the application outside an event loop "
                         "(run it inside ExitsTheEventLoop)";
        RecoverFromQuit();
    }
};

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
            return RUN_ALL_TESTS();
    }

    XvfbDisplay display;
    if (!display.Start()) {
        // Without Xvfb the windows still work, drawn off screen.
        qputenv("QT_QPA_PLATFORM", "offscreen");
    } else {
        qputenv("QT_QPA_PLATFORM", "xcb");
        // Widgets need no OpenGL; the GL driver's own allocations would only
        // cloud the leak check.
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    }
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_CACHE_HOME", (home.path() + "/cache").toUtf8());

    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::UnitTest::GetInstance()->listeners().Append(new QuitLeftPending);
    const int result = RUN_ALL_TESTS();
    return result;
}
