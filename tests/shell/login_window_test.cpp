/*
 * Drives the login window through its select, new-server, loading, failure and browser modes and
 * compares geometry, visibility, enabled state and text with fixed values. The window tests call
 * StartShell and then work on the fixture's login and mw pointers; a test that needs saved servers
 * writes the server file before that call, because the opening mode and the chosen entry depend on
 * it. Widget states are turned into lists of short names, so one comparison covers a whole mode.
 * What Continue hands on is read back through Loads(), in the order of the calls.
 */
#include "shell_fixture.h"

#include "shell/CCombox.h"
#include "shell/CText.h"
#include "shell/DialogSeams.h"
#include "shell/ServerEntry.h"
#include "shell/ShellGlobals.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QWheelEvent>

namespace {

// Pairs a widget with the short name it has in the expected lists, so a failed comparison prints
// readable names. The pointer is borrowed from the login window and must not be used once that
// window is gone.
struct Expect {
    const char* name;
    QWidget* widget;
};

// isVisibleTo asks whether a widget would show if w were shown, so the result depends on the mode
// and not on whether the window is on screen. The names keep the order of the given vector, and
// the comparisons depend on that order.
QStringList Visible(CLoginUI* w, const std::vector<Expect>& all)
{
    QStringList out;
    for (const Expect& e : all) {
        if (e.widget->isVisibleTo(w))
            out << QString::fromLatin1(e.name);
    }
    return out;
}

// This order decides the order of names in the expected lists below, so moving an entry here means
// moving it there too. The prefix label is left out and therefore plays no part in the mode
// checks.
std::vector<Expect> AllWidgets(CLoginUI* l)
{
    return {{"state", l->stateLine()},           {"logo", l->logo()},
            {"heading", l->heading()},           {"addressCaption", l->addressCaption()},
            {"aliasCaption", l->aliasCaption()}, {"address", l->addressEdit()},
            {"chooser", l->serverChooser()},     {"default", l->defaultBox()},
            {"alias", l->aliasEdit()},           {"continue", l->continueButton()},
            {"newServerLink", l->newServerLink()}, {"selectServerLink", l->selectServerLink()},
            {"bottomLogo", l->bottomLogo()},     {"browserText", l->browserModeText()},
            {"browserLink", l->browserModeLink()}};
}

// isEnabled ignores visibility, so widgets hidden by the current mode are listed too. It is also
// false for a child of a disabled parent, so disabling the whole window would empty this list.
QStringList Enabled(CLoginUI* l)
{
    QStringList out;
    for (const Expect& e : AllWidgets(l)) {
        if (e.widget->isEnabled())
            out << QString::fromLatin1(e.name);
    }
    return out;
}

} // namespace

TEST_F(ShellTest, LoginWindowFixedLook)
{
    StartShell();
    EXPECT_EQ(login->size(), QSize(500, 593));
    // Equal minimum and maximum sizes are what keep the window from being resized.
    EXPECT_EQ(login->minimumSize(), login->maximumSize());
    EXPECT_EQ(login->windowTitle(), QStringLiteral("Velbrook Client"));
    EXPECT_EQ(login->objectName(), QStringLiteral("login"));
    EXPECT_FALSE(login->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(login->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(login->windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_EQ(login->palette().color(QPalette::Inactive, QPalette::Window), QColor(Qt::white));

    // The chooser and the address field share one rectangle because select mode shows the first
    // and new-server mode the second. The default box and Continue are not in this table, since
    // their positions change with the mode.
    const struct {
        QWidget* w;
        QRect rect;
    } fixed[] = {
        {login->stateLine(), {0, 38, 500, 16}},       {login->logo(), {85, 63, 330, 170}},
        {login->heading(), {0, 236, 500, 23}},        {login->addressCaption(), {102, 269, 300, 23}},
        {login->serverChooser(), {100, 292, 300, 36}}, {login->addressEdit(), {100, 292, 300, 36}},
        {login->aliasCaption(), {102, 341, 300, 23}}, {login->aliasEdit(), {100, 364, 300, 36}},
        {login->bottomLogo(), {150, 524, 200, 40}},   {login->browserModeText(), {20, 155, 460, 64}},
    };
    for (const auto& f : fixed)
        EXPECT_EQ(f.w->geometry(), f.rect) << f.w->metaObject()->className();

    // The links end at the chooser's right edge and are as wide as their
    // text plus 12.
    for (QPushButton* link : {login->newServerLink(), login->selectServerLink()}) {
        // QRect::right() is x + width - 1, so the chooser, at x 100 and 300 wide, ends at 399.
        EXPECT_EQ(link->geometry().right(), 399);
        EXPECT_EQ(link->height(), 26);
        EXPECT_EQ(link->width(), link->fontMetrics().horizontalAdvance(link->text()) + 12);
        EXPECT_EQ(link->focusPolicy(), Qt::NoFocus);
    }
    EXPECT_EQ(login->newServerLink()->y(), 419);
    EXPECT_EQ(login->selectServerLink()->y(), 491);
    EXPECT_EQ(login->newServerLink()->text(), QStringLiteral("Connect to the new server >>"));
    EXPECT_EQ(login->selectServerLink()->text(), QStringLiteral("Select Server >>"));
    const QPushButton* link = login->browserModeLink();
    // The link lies inside the browser text's rectangle: the text covers rows 155 to 218, the link
    // rows 181 to 212.
    EXPECT_EQ(link->geometry(),
              QRect(298, 181, link->fontMetrics().horizontalAdvance(link->text()), 32));
    EXPECT_EQ(login->browserModeText()->text(), mw->texts()->BrowserModel);
    EXPECT_TRUE(login->browserModeText()->wordWrap());

    // The typed address starts right after the fixed prefix.
    const QLabel* prefix = login->prefixLabel();
    EXPECT_EQ(prefix->text(), QStringLiteral("https://"));
    EXPECT_FALSE(prefix->isEnabled());
    // The prefix is a label of its own and not part of the field's text. The margin is measured
    // with the label's font plus 2 px, so the check holds for whatever font the platform picks.
    EXPECT_EQ(login->addressEdit()->textMargins().left(),
              prefix->fontMetrics().horizontalAdvance(QStringLiteral("https://")) + 2);
    EXPECT_EQ(login->aliasEdit()->placeholderText(), QStringLiteral("eg: xxx server"));
    EXPECT_TRUE(login->serverChooser()->isEditable());
    EXPECT_EQ(login->serverChooser()->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(login->serverChooser()->view(), login->serverListView());
    EXPECT_EQ(login->defaultBox()->focusPolicy(), Qt::NoFocus);
}

// Each mode: which widgets show, where the box and Continue sit, the
// heading; one screenshot per mode.
TEST_F(ShellTest, LoginWindowModes)
{
    // Lab is the second entry but carries the default flag, so the checks below can tell choosing
    // the default from simply taking the first server.
    WriteServerFile(ServerXml({{"Office", "https://alpha", false}, {"Lab", "https://lab.test", true}}));
    StartShell();
    login->show();
    const auto all = AllWidgets(login);
    const QStringList selectMode{"state", "logo", "heading", "addressCaption", "chooser",
                                 "default", "continue", "newServerLink", "bottomLogo"};
    const QStringList newServerMode{"state", "logo", "heading", "addressCaption", "aliasCaption",
                                    "address", "default", "alias", "continue",
                                    "selectServerLink", "bottomLogo"};
    const QStringList everything = [&] {
        QStringList n;
        for (const Expect& e : all)
            n << QString::fromLatin1(e.name);
        return n;
    }();
    // These are the names handle_setControlState(false) is expected to disable. The default box
    // and the browser-mode link are not among them and stay enabled while loading.
    const QStringList controls{"address", "chooser", "alias", "continue", "newServerLink",
                               "selectServerLink"};

    // Saved servers: select mode, the default server chosen.
    EXPECT_FALSE(login->isBrowserMode());
    EXPECT_EQ(Visible(login, all), selectMode);
    EXPECT_EQ(login->heading()->text(), QStringLiteral("Select Server"));
    EXPECT_EQ(login->defaultBox()->geometry(), QRect(100, 328, 300, 36));
    EXPECT_EQ(login->continueButton()->geometry(), QRect(100, 364, 300, 36));
    EXPECT_EQ(login->serverChooser()->currentText(), QStringLiteral("Lab (https://lab.test)"));
    EXPECT_TRUE(login->defaultBox()->isChecked());
    Screenshot(login, QStringLiteral("login-select-mode"));

    // Loading: the same widgets, the controls disabled, "loading...".
    login->handle_setControlState(false);
    login->handle_set_login_state(QStringLiteral("loading..."));
    EXPECT_EQ(Visible(login, all), selectMode);
    // Built by removal from the full list so that the order still matches Enabled(): fifteen names
    // less the six controls leave nine.
    QStringList stillEnabled = everything;
    for (const QString& c : controls)
        stillEnabled.removeAll(c);
    EXPECT_EQ(Enabled(login), stillEnabled);
    EXPECT_EQ(login->stateLine()->text(), QStringLiteral("loading..."));
    Screenshot(login, QStringLiteral("login-loading"));

    // Failure: the failure text, the controls back.
    login->handle_set_login_state(mw->texts()->ConnectFailed);
    login->handle_setControlState(true);
    EXPECT_EQ(Enabled(login), everything);
    Screenshot(login, QStringLiteral("login-failure"));
    // A language switch keeps a shown failure text (in English).
    mw->slot_switch_language(0);
    // texts() is asked again after the switch, so the comparison uses the wording of the language
    // now in force.
    EXPECT_EQ(login->stateLine()->text(), mw->texts()->ConnectFailed);
    // Unlike the language switch, handle_Init clears the state line.
    login->handle_Init();
    EXPECT_EQ(login->stateLine()->text(), QString());

    // New server: through its link; the alias placeholder comes back.
    QTest::mouseClick(login->newServerLink(), Qt::LeftButton);
    // The real click on the link also covers its connection to the mode switch, which a direct
    // call of the slot would not.
    EXPECT_EQ(Visible(login, all), newServerMode);
    EXPECT_EQ(login->heading()->text(), QStringLiteral("Connect to the new server"));
    // The alias row pushes both widgets down by 72 px: the default box from y 328 to 400, Continue
    // from 364 to 436.
    EXPECT_EQ(login->defaultBox()->geometry(), QRect(100, 400, 300, 36));
    EXPECT_EQ(login->continueButton()->geometry(), QRect(100, 436, 300, 36));
    EXPECT_EQ(login->aliasEdit()->placeholderText(), QStringLiteral("eg: xxx server"));
    QTest::keyClicks(login->addressEdit(), QStringLiteral("files.example.test"));
    Screenshot(login, QStringLiteral("login-new-server-mode"));
    QTest::mouseClick(login->selectServerLink(), Qt::LeftButton);
    EXPECT_EQ(Visible(login, all), selectMode);
    EXPECT_EQ(login->heading()->text(), QStringLiteral("Select Server"));

    // Browser mode: only its text and link, and the bottom logo.
    login->handle_switch_brower_model(true);
    EXPECT_TRUE(login->isBrowserMode());
    EXPECT_TRUE(g_isBrowseStartup);
    EXPECT_EQ(Visible(login, all), (QStringList{"bottomLogo", "browserText", "browserLink"}));
    Screenshot(login, QStringLiteral("login-browser-mode"));
    // The slot is called directly because the button is hidden in this mode. The empty list also
    // shows that none of the mode changes above started a load.
    login->slot_buttonContinue();
    EXPECT_TRUE(Loads().isEmpty());

    // Leaving it: select mode again (servers are saved).
    login->handle_switch_brower_model(false);
    EXPECT_FALSE(g_isBrowseStartup);
    EXPECT_EQ(Visible(login, all), selectMode);

    // The browser-mode link asks for the confirmation, centred on this
    // window 30 px higher.
    login->handle_switch_brower_model(true);
    QStringList shown;
    // The hook runs in place of the dialog's own loop and captures the list by reference, so it is
    // reset right after the click and cannot outlive the list.
    SetRunDialogHook([&](QDialog* d) {
        shown << QString::fromLatin1(d->metaObject()->className()) << QString::number(d->x())
              << QString::number(d->y());
        // 0 is QDialog::Rejected, the result of a dialog closed without confirming, so the mode
        // must stay as it was.
        return 0;
    });
    QTest::mouseClick(login->browserModeLink(), Qt::LeftButton);
    SetRunDialogHook({});
    const QRect g = login->geometry();
    // Half of the 500 by 593 window is 250 and 296, the odd pixel dropped; 155 and 85 are half the
    // dialog's size and 30 is the upward shift. For a window at (0, 0) this gives (95, 181).
    EXPECT_EQ(shown, (QStringList{"CSwitchModeUI", QString::number(g.x() + 250 - 155),
                                  QString::number(g.y() + 296 - 85 - 30)}));
    EXPECT_TRUE(login->isBrowserMode()); // nothing confirmed
}

// Without saved servers: new-server mode; its link leads to an empty chooser.
TEST_F(ShellTest, LoginWindowWithoutServersOpensNewServerMode)
{
    StartShell();
    // isHidden reports the widget's own hidden flag. The login window is not shown in this test,
    // so isVisible would be false for its children in either mode.
    EXPECT_TRUE(login->serverChooser()->isHidden());
    EXPECT_FALSE(login->addressEdit()->isHidden());
    EXPECT_EQ(login->heading()->text(), QStringLiteral("Connect to the new server"));
    EXPECT_FALSE(login->selectServerLink()->isHidden());
    login->slot_switch_select_server();
    EXPECT_FALSE(login->serverChooser()->isHidden());
    EXPECT_EQ(login->serverChooser()->currentText(), QString());
    EXPECT_EQ(login->serverListView()->count(), 0);
}

TEST(ServerText, ContinueParseTable)
{
    const struct {
        QString text;
        QString name;
        QString url;
    } cases[] = {
        {"Office (https://alpha)", "Office", "https://alpha"},
        {"https://alpha", "https://alpha", "https://alpha"},
        {"My (old) box (https://b)", "My (old) box", "https://b"},
        {"Name (https://a", "Name", "https://a"},
        {"A(https://x)", "", "https://x"},
        {" (https://x)", "", "https://x"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const ServerTextParts p = SplitServerText(c.text);
        EXPECT_EQ(p.name, c.name) << c.text.toStdString();
        EXPECT_EQ(p.url, c.url) << c.text.toStdString();
    }
    // Joining gives back the text of the table's first row, so the two directions agree for it.
    EXPECT_EQ(ServerText("Office", "https://alpha"), QStringLiteral("Office (https://alpha)"));
}

// Each Continue adds one entry to Loads(), so the four steps must stay in the order of the
// expected rows at the end.
TEST_F(ShellTest, ContinueHandsTheLoadWhatTheWindowHolds)
{
    WriteServerFile(ServerXml({{"Office", "https://alpha", false}}));
    StartShell();
    login->show();
    // Select mode: name and URL cut from the chooser text.
    login->slot_comboBoxNameChanged(QStringLiteral("Office (https://alpha)"));
    QTest::mouseClick(login->continueButton(), Qt::LeftButton);
    // A text typed without brackets: the whole text as both.
    login->serverChooser()->setCurrentText(QStringLiteral("https://alpha"));
    login->slot_buttonContinue();
    // New-server mode: alias and "https://" + the address, as typed.
    login->slot_switch_new_server();
    // The spaces around the alias are there to show that it is passed on untrimmed.
    login->aliasEdit()->setText(QStringLiteral(" Lab "));
    login->addressEdit()->setText(QStringLiteral("https://alpha"));
    login->slot_buttonContinue();
    login->addressEdit()->setText(QStringLiteral(" beta.test/ "));
    Screenshot(login, QStringLiteral("login-new-server-address-as-typed"));
    login->slot_buttonContinue();

    EXPECT_EQ(Loads(), (QList<QStringList>{{"Office", "https://alpha", "true"},
                                           {"https://alpha", "https://alpha", "true"},
                                           {" Lab ", "https://https://alpha", "true"},
                                           {" Lab ", "https:// beta.test/ ", "true"}}));
}

// The same wheel turn changes a plain combo box but not the chooser.
TEST_F(ShellTest, WheelOverTheChooserChangesNothing)
{
    WriteServerFile(ServerXml({{"A", "https://a", false}, {"B", "https://b", false}}));
    StartShell();
    login->show();
    CCombox* chooser = login->serverChooser();
    const int index = chooser->currentIndex();
    const QString text = chooser->currentText();
    // Neither server is marked as default, and the chooser then opens on B, the last one. The test
    // stops here if that starting point differs.
    ASSERT_EQ(text, QStringLiteral("B (https://b)"));

    QComboBox plain;
    plain.addItems({"one", "two"});
    // The cast gives both pointers one type, which the initializer list needs.
    for (QComboBox* box : {static_cast<QComboBox*>(chooser), &plain}) {
        const QPointF at(10, 10);
        // An angle delta of -120 is one wheel notch towards the user, which moves an ordinary box
        // on by one entry, here from index 0 to 1.
        QWheelEvent down(at, box->mapToGlobal(at.toPoint()), QPoint(), QPoint(0, -120),
                         Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(box, &down);
    }
    Screenshot(login, QStringLiteral("login-chooser-after-wheel"));
    EXPECT_EQ(plain.currentIndex(), 1);
    EXPECT_EQ(chooser->currentIndex(), index);
    EXPECT_EQ(chooser->currentText(), text);
}

// Closing either window only hides it; both stay.
TEST_F(ShellTest, ClosingHides)
{
    StartShell();
    // A QPointer turns null when its object is deleted, so the last two checks can ask about the
    // windows without touching freed memory.
    QPointer<CLoginUI> l = login;
    QPointer<CMainWindow> m = mw;
    const QString names[] = {QStringLiteral("login-before-close"),
                             QStringLiteral("main-window-before-close")};
    int shot = 0;
    for (QMainWindow* w : {static_cast<QMainWindow*>(login), static_cast<QMainWindow*>(mw)}) {
        Screenshot(w, names[shot++]);
        EXPECT_TRUE(w->close());
        EXPECT_FALSE(w->isVisible());
    }
    // deleteLater takes effect only when such posted events are handled. Without this call a
    // window set to delete itself on close would still look alive below.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(l.isNull());
    EXPECT_FALSE(m.isNull());
}
