/*
 * One menu bar is passed back and forth between two shown windows, and after each step the test
 * checks that the bar is alive, belongs to the new window and is gone from the old one. Three
 * rounds show that repeated handing over leaves nothing behind.
 */
#include "platform/menu_bar_owner.h"
#include "screenshot.h"

#include <QCoreApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>

#include "qt_gtest_print.h"

#include <gtest/gtest.h>

TEST(MenuBarOwner, HandingTheBarBetweenTwoWindowsNeverDeletesIt)
{
    QMainWindow main;
    QMainWindow login;
    main.resize(300, 120);
    login.resize(300, 120);
    // A QPointer turns null when its object is deleted, so the checks below can detect a lost bar
    // without touching freed memory.
    QPointer<QMenuBar> bar = main.menuBar();
    QMenu server(QStringLiteral("Server"));
    bar->addMenu(&server);
    main.show();
    login.show();

    for (int round = 0; round < 3; ++round) {
        GiveMenuBar(&login, bar);
        // A deletion asked for with deleteLater() would otherwise wait for an event loop; running
        // it now exposes it before the checks.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_FALSE(bar.isNull());
        EXPECT_EQ(bar->parentWidget(), &login);
        EXPECT_EQ(login.menuWidget(), bar.data());
        EXPECT_EQ(main.menuWidget(), nullptr);
        EXPECT_TRUE(bar->isVisible());
        if (round == 0) {
            EXPECT_TRUE(SaveScreenshot(&login, QStringLiteral("menu-bar-handed-to-second-window")));
        }

        GiveMenuBar(&main, bar);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_FALSE(bar.isNull());
        EXPECT_EQ(bar->parentWidget(), &main);
        EXPECT_EQ(main.menuWidget(), bar.data());
        EXPECT_EQ(login.menuWidget(), nullptr);
        if (round == 0) {
            EXPECT_TRUE(SaveScreenshot(&main, QStringLiteral("menu-bar-back-on-first-window")));
        }
        // Giving a window the bar it holds changes nothing.
        GiveMenuBar(&main, bar);
        EXPECT_EQ(main.menuWidget(), bar.data());
    }
    // The menu added at the start must still be there, once, after all the moves.
    ASSERT_EQ(bar->actions().size(), 1);
    EXPECT_EQ(bar->actions().at(0)->text(), QStringLiteral("Server"));
}
