// The tray icon, driven by its activation signal as the platform sends it.
#include "shell_fixture.h"

#include "event_loop.h"
#include "screenshot.h"

#include "shell/CMiniTray.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPointer>
#include <QTest>

TEST_F(ShellTest, TrayIsMadeAtStartAndAbsentWithoutAHost)
{
    StartShell();
    CMiniTray* tray = mw->tray();
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(tray->toolTip(), QStringLiteral("Velbrook Client"));
    EXPECT_FALSE(tray->icon().isNull());
    EXPECT_TRUE(tray->isVisible()); // asked for; a host shows it when there is one
    EXPECT_EQ(tray->contextMenu(), nullptr);
    ASSERT_EQ(tray->trayMenu()->actions().size(), 1);
    EXPECT_EQ(tray->trayMenu()->actions().at(0), tray->quitAction());
    EXPECT_EQ(tray->quitAction()->text(), QStringLiteral("Quit"));
    // Xvfb runs no tray host: the icon is simply not there.
    EXPECT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());

    tray->quitAction()->setText(QString());
    mw->slot_switch_language(0);
    EXPECT_EQ(tray->quitAction()->text(), QStringLiteral("Quit"));
}

// A click brings the login window forward while nobody is logged in (also
// in browser mode), the main window while someone is; other reasons do
// nothing.
TEST_F(ShellTest, TrayClickShowsTheCurrentWindow)
{
    WriteServerFile(ServerXml({{"Office", "https://alpha", false}}));
    StartShell();
    CMiniTray* tray = mw->tray();

    emit tray->activated(QSystemTrayIcon::DoubleClick);
    emit tray->activated(QSystemTrayIcon::MiddleClick);
    EXPECT_FALSE(login->isVisible());
    EXPECT_FALSE(mw->isVisible());

    emit tray->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(login->isVisible());
    EXPECT_FALSE(mw->isVisible());
    Screenshot(login, QStringLiteral("tray-click-shows-login"));

    login->hide();
    login->handle_switch_brower_model(true);
    emit tray->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(login->isVisible());
    EXPECT_TRUE(login->isBrowserMode());
    login->handle_switch_brower_model(false);

    mw->handle_load(QStringLiteral("Office"), QStringLiteral("https://alpha"), true);
    mw->handle_alreay_login();
    mw->hide(); // closed by its close button
    emit tray->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(mw->isVisible());
    EXPECT_FALSE(login->isVisible());
    Screenshot(mw, QStringLiteral("tray-click-shows-main-window"));
}

// The context request pops the menu up; its Quit runs the exit from the
// event loop, after the menu has returned, so the deleted tray is never
// touched again (ASan watches).
TEST_F(ShellTest, TrayMenuQuitRunsTheExitFromTheEventLoop)
{
    StartShell();
    QPointer<CMiniTray> tray = mw->tray();

    QStringList entries;
    WhenShown([] { return QApplication::activePopupWidget(); },
              [&](QWidget* w) {
                  auto* menu = qobject_cast<QMenu*>(w);
                  ASSERT_NE(menu, nullptr);
                  for (QAction* a : menu->actions())
                      entries << a->text();
                  EXPECT_TRUE(SaveScreenshot(menu, QStringLiteral("tray-menu")));
                  menu->setActiveAction(menu->actions().value(0));
                  QTest::keyClick(menu, Qt::Key_Return);
              });
    emit tray->activated(QSystemTrayIcon::Context);
    EXPECT_EQ(entries, QStringList{"Quit"});
    // Chosen, but not yet run: the tray whose signal is being delivered lives.
    ASSERT_FALSE(tray.isNull());
    EXPECT_FALSE(mw->isExiting());

    // The event loop runs the exit, which ends it.
    EXPECT_TRUE(ExitsTheEventLoop([] {}));
    EXPECT_TRUE(tray.isNull());
    EXPECT_EQ(mw->tray(), nullptr);
    EXPECT_TRUE(mw->isExiting());
}
