// The small dialogs, each run modally as the menus and the login window run
// them, driven from the event loop while their exec() is running.
#include "shell_fixture.h"

#include "screenshot.h"

#include "core/halvo_core.h"
#include "core/base/trace_log.h"
#include "shell/CAboutUI.h"
#include "shell/CCombox.h"
#include "shell/CMachineCodeUI.h"
#include "shell/CSwitchModeUI.h"
#include "shell/DialogPlacement.h"
#include "shell/DialogSeams.h"
#include "shell/ShellGlobals.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>
#include <QUrl>

namespace {

struct Seen {
    QString className;
    QPoint pos;
    QSize size;
    QStringList texts; // the labels' and buttons' texts, by object name
};

QString TextOf(QWidget* dialog, const char* objectName)
{
    if (auto* l = dialog->findChild<QLabel*>(QLatin1String(objectName)))
        return l->text();
    if (auto* b = dialog->findChild<QPushButton*>(QLatin1String(objectName)))
        return b->text();
    return QStringLiteral("<none>");
}

// Records the modal dialog, saves its screenshot, then closes it with the
// close mark.
void SeeAndClose(Seen* seen, const QString& screenshot, std::vector<const char*> names)
{
    WhenModal([=](QWidget* w) {
        seen->className = QString::fromLatin1(w->metaObject()->className());
        seen->pos = w->pos();
        seen->size = w->size();
        for (const char* n : names)
            seen->texts << TextOf(w, n);
        EXPECT_TRUE(SaveScreenshot(w, screenshot));
        QTest::mouseClick(w->findChild<QPushButton*>(QStringLiteral("closeButton")), Qt::LeftButton);
    });
}

} // namespace

// With nobody logged in the dialogs sit over the login window, with the
// main window up over it; 30 px above the centre either way.
TEST_F(ShellTest, AboutAndDeviceCodeDialogsFollowTheVisibleWindow)
{
    StartShell();
    login->move(40, 60);
    login->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(login));

    Seen about;
    SeeAndClose(&about, QStringLiteral("dialog-about"), {"title", "version", "logButton"});
    mw->aboutAction()->trigger();
    EXPECT_EQ(about.className, QStringLiteral("CAboutUI"));
    EXPECT_EQ(about.size, QSize(330, 414));
    EXPECT_EQ(about.pos, DialogPosition(login->geometry(), QSize(330, 414)));
    EXPECT_EQ(about.texts, (QStringList{"<none>", "Version:3.0.0 Build 26", "System Log"}));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    Seen code;
    SeeAndClose(&code, QStringLiteral("dialog-device-code-over-login"), {"title", "caption", "code"});
    mw->machineCodeAction()->trigger();
    EXPECT_EQ(code.className, QStringLiteral("CMachineCodeUI"));
    EXPECT_EQ(code.size, QSize(310, 170));
    EXPECT_EQ(code.pos, DialogPosition(login->geometry(), QSize(310, 170)));
    // Without a core the code is empty.
    EXPECT_EQ(code.texts, (QStringList{"Tips", "Your current device code is", ""}));

    mw->setGeometry(300, 120, 801, 601);
    mw->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(mw));
    Seen overMain;
    SeeAndClose(&overMain, QStringLiteral("dialog-about-over-main-window"), {});
    mw->slot_aboutUI();
    EXPECT_EQ(overMain.pos, DialogPosition(mw->geometry(), QSize(330, 414)));
    SeeAndClose(&overMain, QStringLiteral("dialog-device-code-over-main-window"), {});
    mw->slot_machineCode();
    EXPECT_EQ(overMain.pos, DialogPosition(mw->geometry(), QSize(310, 170)));
}

// Copy puts exactly the device code on the clipboard and closes the dialog.
TEST_F(ShellTest, DeviceCodeCopyPutsTheUuidOnTheClipboard)
{
    {
        HalvoCore core(QStringLiteral("0123456789ABCDEF0123456789ABCDEF"), 1);
        const QString uuid = core.Get_Deviceuuid();
        ASSERT_FALSE(uuid.isEmpty());
        StartShell();
        mw->handle_setCore(&core);
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));

        QString shown;
        bool closedByCopy = false;
        WhenModal([&](QWidget* w) {
            auto* dialog = qobject_cast<CMachineCodeUI*>(w);
            ASSERT_NE(dialog, nullptr);
            shown = dialog->codeLabel()->text();
            EXPECT_EQ(dialog->codeLabel()->contextMenuPolicy(), Qt::NoContextMenu);
            EXPECT_TRUE(dialog->codeLabel()->wordWrap());
            EXPECT_EQ(dialog->copyButton()->geometry(), QRect(310 - 98, 125, 68, 30));
            EXPECT_TRUE(SaveScreenshot(w, QStringLiteral("dialog-device-code")));
            QTest::mouseClick(dialog->copyButton(), Qt::LeftButton);
            closedByCopy = !dialog->isVisible();
            if (!closedByCopy)
                dialog->close();
        });
        mw->slot_machineCode();
        EXPECT_EQ(shown, uuid);
        EXPECT_TRUE(closedByCopy);
        EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Clipboard), uuid);
        mw->handle_setCore(nullptr);
    }
    CloseTraceLog();
}

// System Log shows the data folder and leaves the dialog open.
TEST_F(ShellTest, AboutSystemLogOpensTheDataFolder)
{
    StartShell();
    QList<QUrl> opened;
    SetOpenUrlHook([&](const QUrl& u) {
        opened << u;
        return true;
    });
    bool stayedOpen = false;
    WhenModal([&](QWidget* w) {
        auto* dialog = qobject_cast<CAboutUI*>(w);
        ASSERT_NE(dialog, nullptr);
        QTest::mouseClick(dialog->logButton(), Qt::LeftButton);
        stayedOpen = dialog->isVisible();
        dialog->close();
    });
    mw->slot_aboutUI();
    EXPECT_TRUE(stayedOpen);
    EXPECT_EQ(opened, (QList<QUrl>{QUrl::fromLocalFile(
                          QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))}));
}

// Leaving browser mode: Cancel changes nothing; OK ends the page's session
// (Exit server) and brings the normal login back.
TEST_F(ShellTest, SwitchModeCancelAndOk)
{
    WriteServerFile(ServerXml({{"Office", "https://alpha", false}}));
    StartShell();
    login->move(120, 30);
    login->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(login));
    // Someone is logged in, so that Exit server shows when it runs.
    mw->handle_load(QStringLiteral("Office"), QStringLiteral("https://alpha"), true);
    mw->handle_alreay_login();
    login->show();
    login->handle_switch_brower_model(true);

    Seen cancel;
    WhenModal([&](QWidget* w) {
        auto* dialog = qobject_cast<CSwitchModeUI*>(w);
        ASSERT_NE(dialog, nullptr);
        cancel.pos = dialog->pos();
        cancel.texts << TextOf(dialog, "message") << dialog->cancelButton()->text()
                     << dialog->okButton()->text();
        EXPECT_TRUE(SaveScreenshot(w, QStringLiteral("dialog-switch-mode")));
        QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
    });
    QTest::mouseClick(login->browserModeLink(), Qt::LeftButton);
    EXPECT_EQ(cancel.pos, DialogPosition(login->geometry(), QSize(310, 170)));
    EXPECT_EQ(cancel.texts,
              (QStringList{"Click OK will stop active transmission tasks on the browser, and switch "
                           "to client app login. Continue?",
                           "Cancel", "OK"}));
    EXPECT_TRUE(login->isBrowserMode());
    EXPECT_TRUE(g_isBrowseStartup);
    EXPECT_TRUE(mw->isLoggedIn());

    WhenModal([&](QWidget* w) {
        QTest::mouseClick(qobject_cast<CSwitchModeUI*>(w)->okButton(), Qt::LeftButton);
    });
    QTest::mouseClick(login->browserModeLink(), Qt::LeftButton);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    // Exit server ran: the session is left.
    EXPECT_FALSE(mw->isLoggedIn());
    EXPECT_TRUE(login->isVisible());
    EXPECT_FALSE(login->isBrowserMode());
    EXPECT_FALSE(g_isBrowseStartup);
    EXPECT_FALSE(login->serverChooser()->isHidden()); // select mode: a server is saved
    Screenshot(login, QStringLiteral("login-after-switch-mode-ok"));
}
