/*
 * Checks the one menu bar that the login and main windows share, the commands behind its entries,
 * and where dialogs open. The bar starts in the login window, moves to the main window at login
 * and goes back on return, while the server menu's check mark and the Exit server entry follow the
 * login state. Menus are compared as lists of strings that carry text, visibility and check state
 * together. The server file has to be written before StartShell, since the server entries are
 * built from it.
 */
#include "shell_fixture.h"

#include "event_loop.h"

#include "shell/DialogPlacement.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QSplitter>
#include <QTest>
#include <QTimer>

namespace {

QStringList Texts(const QList<QAction*>& actions)
{
    QStringList out;
    for (QAction* a : actions)
        out << a->text() + (a->isVisible() ? "" : " (hidden)") + (a->isChecked() ? "*" : "");
    return out;
}

} // namespace

TEST_F(ShellTest, MainWindowConstruction)
{
    StartShell();
    EXPECT_EQ(mw->windowTitle(), QStringLiteral("Velbrook Client"));
    EXPECT_EQ(mw->size(), QSize(800, 600));
    // A null splitter ends the test here, because the orientation check below dereferences it.
    ASSERT_NE(mw->splitter(), nullptr);
    EXPECT_EQ(mw->centralWidget(), mw->splitter());
    EXPECT_EQ(mw->splitter()->orientation(), Qt::Vertical);
    EXPECT_FALSE(mw->isLoggedIn());
    EXPECT_EQ(CMainWindow::handle_getVersion(), QStringLiteral("3.0.0 Build 26"));
    EXPECT_NE(mw->tray(), nullptr);
    // Developer tools are off unless set.
    EXPECT_EQ(mw->debuggerView(), nullptr);
    EXPECT_EQ(mw->webView(), nullptr);
}

TEST_F(ShellTest, MenusBeforeLogin)
{
    WriteServerFile(ServerXml({{"Office", "https://alpha", false}, {"Lab", "https://lab", true}}));
    StartShell();
    QMenuBar* bar = mw->sharedMenuBar();
    // Before login the bar made by the main window sits in the login window.
    EXPECT_EQ(login->menuWidget(), bar);
    EXPECT_EQ(Texts(bar->actions()), (QStringList{"Server", "Help"}));
    // The star on Lab comes from its default flag. Exit server exists from the start and is only
    // hidden, so login needs to change its visibility and not the menu's layout.
    EXPECT_EQ(Texts(mw->serverMenu()->actions()),
              (QStringList{"Office (https://alpha)", "Lab (https://lab)*", "Exit server (hidden)", "", "Quit"}));
    EXPECT_EQ(Texts(mw->helpMenu()->actions()), (QStringList{"About", "Device code", "Check update"}));
    // On macOS Qt moves entries into the application menu by their role or, with
    // TextHeuristicRole, by their text. NoRole keeps Exit server in its own menu, where its text
    // might otherwise be taken for a quit entry.
    EXPECT_EQ(mw->exitServerAction()->menuRole(), QAction::NoRole);
    EXPECT_EQ(mw->aboutAction()->menuRole(), QAction::TextHeuristicRole);
    EXPECT_EQ(bar->styleSheet(),
              QStringLiteral("color: rgba(16, 16, 16, 1);font-size: 14px;text-align: center"));
    EXPECT_EQ(mw->serverMenu()->styleSheet(),
              QStringLiteral("color: rgba(16, 16, 16, 1);font-size: 12px;text-align: center"));

    EXPECT_TRUE(mw->serverGroup()->isExclusive());
    const QList<QAction*> entries = mw->serverGroup()->actions();
    // Guards the two index accesses below.
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0]->objectName(), QStringLiteral("Office"));
    EXPECT_EQ(entries[0]->toolTip(), QStringLiteral("https://alpha"));
    EXPECT_TRUE(entries[0]->isCheckable());
    // setChecked changes the mark without emitting triggered, so exclusivity is tested without
    // running the entry's command.
    entries[0]->setChecked(true);
    EXPECT_FALSE(entries[1]->isChecked()); // exclusive

    login->show();
    Screenshot(login, QStringLiteral("login-with-menu-bar"));
}

// Login shows the main window maximised with the menu bar and Exit server,
// the current server checked; return gives it all back. The one bar is
// never deleted on the way.
TEST_F(ShellTest, MenusAfterLoginAndReturn)
{
    WriteServerFile(ServerXml({{"Office", "https://alpha", false}, {"Lab", "https://lab", false}}));
    StartShell();
    // Becomes null if a window deletes the bar, which a plain pointer could not show.
    QPointer<QMenuBar> bar = mw->sharedMenuBar();
    login->show();
    // The second round shows that the bar survives being handed over again after a return, not
    // just the first time.
    for (int round = 0; round < 2; ++round) {
        // The load names the current server, and the login that follows moves the check mark to
        // it; neither saved server is marked as default.
        mw->handle_load(QStringLiteral("Office"), QStringLiteral("https://alpha"), true);
        mw->handle_alreay_login();
        // QMainWindow disposes of a replaced menu bar with deleteLater. Handling those deletions
        // now makes a wrongly dropped bar show up in the next check instead of some time later.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_FALSE(bar.isNull());
        EXPECT_TRUE(mw->isLoggedIn());
        EXPECT_TRUE(mw->isVisible());
        EXPECT_TRUE(mw->windowState() & Qt::WindowMaximized);
        EXPECT_FALSE(login->isVisible());
        EXPECT_EQ(mw->menuWidget(), bar.data());
        EXPECT_EQ(login->menuWidget(), nullptr);
        EXPECT_EQ(Texts(mw->serverMenu()->actions()),
                  (QStringList{"Office (https://alpha)*", "Lab (https://lab)", "Exit server", "", "Quit"}));
        if (round == 0) {
            ASSERT_TRUE(QTest::qWaitForWindowExposed(mw));
            Screenshot(mw, QStringLiteral("main-window-logged-in"));
            // popup returns at once, unlike exec, so the test can take its screenshot and hide the
            // menu itself.
            mw->serverMenu()->popup(mw->mapToGlobal(QPoint(0, bar->height())));
            Screenshot(mw->serverMenu(), QStringLiteral("menu-server-logged-in"));
            mw->serverMenu()->hide();
            mw->helpMenu()->popup(mw->mapToGlobal(QPoint(60, bar->height())));
            Screenshot(mw->helpMenu(), QStringLiteral("menu-help"));
            mw->helpMenu()->hide();
        }

        // Puts a text in the state line first, so that the empty line checked below must come from
        // the return.
        login->handle_set_login_state(QStringLiteral("loading..."));
        emit mw->sig_return();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_FALSE(bar.isNull());
        EXPECT_FALSE(mw->isLoggedIn());
        EXPECT_FALSE(mw->isVisible());
        EXPECT_EQ(login->menuWidget(), bar.data());
        EXPECT_EQ(mw->menuWidget(), nullptr);
        EXPECT_EQ(login->stateLine()->text(), QString());
        EXPECT_EQ(Texts(mw->serverMenu()->actions()),
                  (QStringList{"Office (https://alpha)", "Lab (https://lab)", "Exit server (hidden)", "", "Quit"}));
        // Shown again so that the next round's check that login hides this window has something to
        // hide.
        login->show();
    }
    EXPECT_EQ(Texts(bar->actions()), (QStringList{"Server", "Help"}));
}

// The entries hand their commands on; a server entry loads its server, and
// Exit server returns to the login window. (The Help entries open their
// dialogs: dialogs_test, update_check_test.)
TEST_F(ShellTest, MenuCommands)
{
    WriteServerFile(ServerXml({{"Office", "https://alpha", false}}));
    StartShell();
    // Only loads added after this point are compared at the end, whatever start-up has already
    // recorded.
    const int before = Loads().size();
    mw->serverGroup()->actions().at(0)->trigger();
    mw->handle_alreay_login();
    ASSERT_TRUE(mw->isLoggedIn());
    mw->exitServerAction()->trigger();
    EXPECT_FALSE(mw->isLoggedIn());
    EXPECT_FALSE(mw->isVisible());
    EXPECT_TRUE(login->isVisible());
    EXPECT_FALSE(mw->exitServerAction()->isVisible());
    EXPECT_EQ(login->menuWidget(), mw->sharedMenuBar());
    EXPECT_EQ(Loads().mid(before), (QList<QStringList>{{"Office", "https://alpha", "true"}}));
}

// The application menu's Quit, in whichever window carries the menu bar:
// Ctrl+Q (the platform's key) runs the one exit, which ends the event loop.
TEST_F(ShellTest, QuitWithCtrlQFromEitherWindowsMenuBar)
{
    // Each pass builds a new shell, because the first pass ends in an exit that cannot be taken
    // back.
    for (const bool loggedIn : {false, true}) {
        SCOPED_TRACE(loggedIn);
        WriteServerFile(ServerXml({{"Office", "https://alpha", false}}));
        StartShell();
        QAction* quit = mw->quitAction();
        ASSERT_NE(quit, nullptr);
        EXPECT_EQ(quit->text(), QStringLiteral("Quit"));
        EXPECT_EQ(quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
        EXPECT_EQ(quit->menuRole(), QAction::QuitRole);
        EXPECT_EQ(mw->serverMenu()->actions().last(), quit);
        int teardownWaits = 0;
        // Stands in for waiting on the gate thread: the expression counts the call and, being
        // above zero, also reports the teardown as done.
        mw->handle_setGateTeardownWait([&](int) { return ++teardownWaits > 0; });

        QMainWindow* window = login;
        if (loggedIn) {
            mw->handle_load(QStringLiteral("Office"), QStringLiteral("https://alpha"), true);
            mw->handle_alreay_login();
            window = mw;
        } else {
            login->show();
        }
        ASSERT_EQ(window->menuWidget(), mw->sharedMenuBar());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        window->activateWindow();
        // Qt matches a shortcut against the active window, so without this wait the Ctrl+Q below
        // could go unnoticed.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        if (loggedIn) {
            mw->serverMenu()->popup(mw->mapToGlobal(QPoint(0, mw->sharedMenuBar()->height())));
            Screenshot(mw->serverMenu(), QStringLiteral("menu-server-with-quit"));
            mw->serverMenu()->hide();
        }
        // The key press has to reach the menu action through the window that carries the bar; the
        // window itself has no Quit of its own in this test.
        EXPECT_TRUE(ExitsTheEventLoop([&] { QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier); }));
        EXPECT_TRUE(mw->isExiting());
        EXPECT_EQ(teardownWaits, 1);
        EXPECT_EQ(mw->tray(), nullptr);
        // Takes the fixture down and sets it up by hand between passes. The last SetUp leaves a
        // fresh fixture for the TearDown that gtest runs itself.
        TearDown();
        SetUp();
    }
}

// Each axis is the reference's origin plus half its size less half the dialog's, with halves
// rounded down, and y is 30 less. The first row gives 400 - 155 = 245 and 300 - 85 - 30 = 185. In
// the last row the dialog is larger than its reference, and the result, (-115, -187), is not
// pulled back to zero.
TEST(DialogPlacement, CentredThirtyPixelsHigher)
{
    const struct {
        QRect ref;
        QSize dialog;
        QPoint at;
    } cases[] = {
        {{0, 0, 800, 600}, {310, 170}, {245, 185}},
        {{100, 50, 500, 593}, {310, 170}, {195, 231}},  // 593/2 = 296
        {{10, 20, 501, 301}, {331, 171}, {10 + 250 - 165, 20 + 150 - 85 - 30}},
        {{-300, -7, 333, 99}, {101, 51}, {-300 + 166 - 50, -7 + 49 - 25 - 30}},
        {{0, 0, 100, 100}, {331, 415}, {50 - 165, 50 - 207 - 30}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DialogPosition(c.ref, c.dialog), c.at) << c.ref.width() << "x" << c.ref.height();
}

// The reference is the main window when it is visible, else the login window.
TEST_F(ShellTest, DialogOpensOverTheVisibleWindow)
{
    StartShell();
    login->move(40, 60);
    login->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(login));
    QDialog dialog;
    // A fixed size lets the position be worked out although the dialog is never shown.
    dialog.setFixedSize(331, 171);
    EXPECT_EQ(mw->handle_dialogReference(), login);
    mw->handle_placeDialog(&dialog);
    const QRect l = login->geometry();
    EXPECT_EQ(dialog.pos(), QPoint(l.x() + 250 - 165, l.y() + 296 - 85 - 30));
    Screenshot(login, QStringLiteral("login-as-dialog-reference"));

    mw->setGeometry(200, 100, 801, 601);
    // The login window stays visible, so from here on both windows are candidates and the main
    // window must win.
    mw->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(mw));
    EXPECT_EQ(mw->handle_dialogReference(), mw);
    mw->handle_placeDialog(&dialog);
    // The geometry is read back because a window manager may put the window somewhere other than
    // asked. At (200, 100) the dialog would go to (435, 285).
    const QRect m = mw->geometry();
    EXPECT_EQ(dialog.pos(), QPoint(m.x() + 400 - 165, m.y() + 300 - 85 - 30));
    Screenshot(mw, QStringLiteral("main-window-as-dialog-reference"));
}
