/*
 * Checks that the saved servers stay the same wherever they appear: in the main window's list, in
 * ServerConfig.xml, in the Server menu and in the rows of the login window. A test writes the file
 * first, because StartShell builds the windows from it, then drives the login window and compares
 * the views as short strings. Saves are counted through sig_serversSaved, with the spy set up
 * after the start so that only the test's own actions count.
 */
#include "shell_fixture.h"

#include "shell/CCombox.h"
#include "shell/ItemWidgetFile.h"
#include "shell/ServerListFile.h"

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>


class SavedServersTest : public ShellTest {
protected:
    // The saved servers' Server-menu entries (those before Exit server) as
    // "text" or "text*" when checked.
    QStringList MenuEntries() const
    {
        QStringList out;
        // Actions from the exit entry onwards are not servers, so the walk ends there. With no
        // servers saved the result is empty.
        for (QAction* a : mw->serverMenu()->actions()) {
            if (a == mw->exitServerAction())
                break;
            out << a->text() + (a->isChecked() ? QStringLiteral("*") : QString());
        }
        return out;
    }
    QStringList Rows() const
    {
        QStringList out;
        QListWidget* view = login->serverListView();
        for (int i = 0; i < view->count(); ++i) {
            // The cast is unchecked: it relies on each item of the view carrying an
            // ItemWidgetFile.
            auto* row = static_cast<ItemWidgetFile*>(view->itemWidget(view->item(i)));
            out << row->text();
        }
        return out;
    }
    ItemWidgetFile* Row(const QString& url) const
    {
        QListWidget* view = login->serverListView();
        for (int i = 0; i < view->count(); ++i) {
            auto* row = static_cast<ItemWidgetFile*>(view->itemWidget(view->item(i)));
            if (row->accessibleName() == url)
                return row;
        }
        return nullptr;
    }
    QString FileMarks() const
    {
        // Read afresh from disk, so this shows what was really written and not what the main
        // window holds. An empty list and an absent file both give an empty string.
        ServerList list;
        ReadServerListFile(DataFolder() + QStringLiteral("/ServerConfig.xml"), list);
        return ServerMarks(list);
    }
};

// What the login window selects at start-up from the saved list.
TEST_F(SavedServersTest, StartUpSelection)
{
    // chosen is the text expected in the chooser, box the expected state of the default box. The
    // two are separate: with no default saved, the last entry is still chosen but the box stays
    // clear.
    const struct {
        const char* what;
        ServerList servers;
        const char* chosen;
        bool box;
    } cases[] = {
        {"one default", {{"A", "https://a", false}, {"B", "https://b", true}, {"C", "https://c", false}},
         "B (https://b)", true},
        {"two defaults: the last of them",
         {{"A", "https://a", true}, {"B", "https://b", true}, {"C", "https://c", false}},
         "B (https://b)", true},
        {"no default: the last entry", {{"A", "https://a", false}, {"B", "https://b", false}},
         "B (https://b)", false},
        {"empty list", {}, "", false},
    };
    for (const auto& c : cases) {
        // The framework has already run SetUp once; running it again gives each case a new data
        // folder, so no case sees the file of the one before. The TearDown below leaves null
        // pointers, which the framework's own final TearDown can delete without effect.
        SetUp();
        WriteServerFile(ServerXml(c.servers));
        StartShell();
        EXPECT_EQ(login->serverChooser()->currentText(), QString::fromLatin1(c.chosen)) << c.what;
        EXPECT_EQ(login->defaultBox()->isChecked(), c.box) << c.what;
        EXPECT_EQ(Rows().size(), c.servers.size()) << c.what;
        QStringList expectedMenu;
        for (const ServerEntry& e : c.servers) {
            const QString text = ServerText(e.name, e.url);
            expectedMenu << text + (text == QLatin1String(c.chosen) ? "*" : "");
        }
        EXPECT_EQ(MenuEntries(), expectedMenu) << c.what;
        TearDown();
    }
}

// A new server logged in with the box checked takes the mark from every
// other; the file is written once.
TEST_F(SavedServersTest, LoginToNewServerWithTheDefaultBox)
{
    WriteServerFile(ServerXml({{"A", "https://a", true}, {"B", "https://b", false}}));
    StartShell();
    QSignalSpy saved(mw, &CMainWindow::sig_serversSaved);
    login->slot_switch_new_server();
    // The box is cleared first so that the click is sure to end in the checked state, whatever the
    // mode switch left there.
    login->defaultBox()->setChecked(false);
    QTest::mouseClick(login->defaultBox(), Qt::LeftButton); // new-server mode: taken at login
    ASSERT_TRUE(login->defaultBox()->isChecked());
    EXPECT_EQ(saved.count(), 0);
    login->aliasEdit()->setText(QStringLiteral("New"));
    login->addressEdit()->setText(QStringLiteral("new.test"));
    QTest::mouseClick(login->continueButton(), Qt::LeftButton);
    // The recording window loads no page, so the test itself reports the login page as loaded. The
    // save is expected by the end of this step, with the box state taken along.
    mw->handle_alreay_login(); // the login page loaded

    EXPECT_EQ(saved.count(), 1);
    EXPECT_EQ(ServerMarks(mw->servers()), QStringLiteral("A|https://a|0; B|https://b|0; New|https://new.test|1"));
    EXPECT_EQ(FileMarks(), ServerMarks(mw->servers()));
    EXPECT_EQ(Rows().last(), QStringLiteral("New (https://new.test)"));
    EXPECT_EQ(MenuEntries(), (QStringList{"A (https://a)", "B (https://b)", "New (https://new.test)*"}));

    // The same URL again under another alias: nothing changes, no write.
    mw->handle_load(QStringLiteral("Other"), QStringLiteral("https://new.test"), true);
    mw->handle_alreay_login();
    EXPECT_EQ(saved.count(), 1);
    EXPECT_EQ(mw->servers().size(), 3);
    // The URL decides whether a server is already known, so the first alias stays and "Other" is
    // dropped.
    EXPECT_EQ(mw->servers().last().name, QStringLiteral("New"));
}

TEST_F(SavedServersTest, DefaultBoxInSelectModeMarksExactlyTheChosenServer)
{
    WriteServerFile(ServerXml({{"One", "https://alpha", true}, {"Two", "https://alpha2", false}}));
    StartShell();
    QSignalSpy saved(mw, &CMainWindow::sig_serversSaved);
    // The mark shown is the chosen server's own, not that of a server whose
    // URL is a part of it.
    login->slot_comboBoxNameChanged(QStringLiteral("Two (https://alpha2)"));
    EXPECT_FALSE(login->defaultBox()->isChecked());
    // Choosing a server moves the menu's star at once, although One still holds the default mark.
    EXPECT_EQ(MenuEntries(), (QStringList{"One (https://alpha)", "Two (https://alpha2)*"}));

    // In select mode the click is saved right away, unlike in new-server mode: One goes from 1 to
    // 0 and Two from 0 to 1.
    QTest::mouseClick(login->defaultBox(), Qt::LeftButton);
    EXPECT_EQ(ServerMarks(mw->servers()), QStringLiteral("One|https://alpha|0; Two|https://alpha2|1"));
    EXPECT_EQ(FileMarks(), ServerMarks(mw->servers()));

    // Going to One and back shows that the box is set from the saved mark of the chosen server and
    // does not just keep its last state.
    login->slot_comboBoxNameChanged(QStringLiteral("One (https://alpha)"));
    EXPECT_FALSE(login->defaultBox()->isChecked());
    login->slot_comboBoxNameChanged(QStringLiteral("Two (https://alpha2)"));
    EXPECT_TRUE(login->defaultBox()->isChecked());

    // Unchecking clears every mark.
    QTest::mouseClick(login->defaultBox(), Qt::LeftButton);
    EXPECT_EQ(ServerMarks(mw->servers()), QStringLiteral("One|https://alpha|0; Two|https://alpha2|0"));
    // One save for each of the two clicks; changing the selection wrote nothing.
    EXPECT_EQ(saved.count(), 2);
}

// Clicking a row of the list selects its server.
TEST_F(SavedServersTest, RowClickSelects)
{
    WriteServerFile(ServerXml({{"A", "https://a", false}, {"B", "https://b", true}}));
    StartShell();
    login->show();
    // B is the default and so the choice at start-up; clicking A therefore has to change the
    // chooser, the box and the menu.
    ItemWidgetFile* row = Row(QStringLiteral("https://a"));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->objectName(), QStringLiteral("A"));
    EXPECT_EQ(row->toolTip(), QStringLiteral("A (https://a)"));
    EXPECT_EQ(row->width(), 300);
    QTest::mouseClick(row, Qt::LeftButton);
    EXPECT_EQ(login->serverChooser()->currentText(), QStringLiteral("A (https://a)"));
    EXPECT_EQ(login->serverChooser()->toolTip(), QStringLiteral("A (https://a)"));
    EXPECT_FALSE(login->defaultBox()->isChecked());
    EXPECT_EQ(MenuEntries(), (QStringList{"A (https://a)*", "B (https://b)"}));
    Screenshot(login, QStringLiteral("login-row-clicked"));
}

// Deletes three servers one after another, each step starting from what the last one left: first
// an unselected server, then the selected one, then the only one.
TEST_F(SavedServersTest, DeletingServers)
{
    WriteServerFile(ServerXml({{"One", "https://alpha", false},
                               {"Two", "https://alpha2", false},
                               {"Three", "https://gamma", false}}));
    StartShell();
    login->show();
    QSignalSpy saved(mw, &CMainWindow::sig_serversSaved);
    // With no default the start-up choice is Three, the last entry. Two is chosen instead, so that
    // the first deletion hits an unselected server and the second the selected one.
    login->slot_comboBoxNameChanged(QStringLiteral("Two (https://alpha2)"));
    Screenshot(login, QStringLiteral("login-select-mode-three-servers"));
    login->serverChooser()->showPopup();
    Screenshot(login->serverListView()->window(), QStringLiteral("login-server-list-popup"));
    login->serverChooser()->hidePopup();

    // Not the selected one (and a URL that is part of another): only it goes.
    Row(QStringLiteral("https://alpha"))->deleteButton()->click();
    EXPECT_EQ(ServerMarks(mw->servers()), QStringLiteral("Two|https://alpha2|0; Three|https://gamma|0"));
    EXPECT_EQ(FileMarks(), ServerMarks(mw->servers()));
    EXPECT_EQ(Rows(), (QStringList{"Two (https://alpha2)", "Three (https://gamma)"}));
    EXPECT_EQ(MenuEntries(), (QStringList{"Two (https://alpha2)*", "Three (https://gamma)"}));
    EXPECT_EQ(login->serverChooser()->currentText(), QStringLiteral("Two (https://alpha2)"));

    // The selected one: the last remaining server becomes the choice.
    Row(QStringLiteral("https://alpha2"))->deleteButton()->click();
    EXPECT_EQ(Rows(), QStringList{"Three (https://gamma)"});
    EXPECT_EQ(login->serverChooser()->currentText(), QStringLiteral("Three (https://gamma)"));
    EXPECT_EQ(MenuEntries(), QStringList{"Three (https://gamma)*"});

    // The only one: an empty chooser, still in select mode.
    Row(QStringLiteral("https://gamma"))->deleteButton()->click();
    // Objects given to deleteLater go only when such events are handled, and no event loop runs
    // here. Sending them now makes the checks below see the state after that clean-up.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(mw->servers().isEmpty());
    EXPECT_TRUE(Rows().isEmpty());
    EXPECT_TRUE(MenuEntries().isEmpty());
    EXPECT_EQ(login->serverChooser()->currentText(), QString());
    EXPECT_FALSE(login->serverChooser()->isHidden());
    // One save per deletion, the last of which wrote an empty list.
    EXPECT_EQ(saved.count(), 3);
    EXPECT_EQ(FileMarks(), QString());
}

// A row whose server is no longer saved deletes nothing.
TEST_F(SavedServersTest, DeletingAnUnsavedRowDoesNothing)
{
    WriteServerFile(ServerXml({{"A", "https://a", false}}));
    StartShell();
    QSignalSpy saved(mw, &CMainWindow::sig_serversSaved);
    // Empties the main window's list without telling the login window, so the row stays while its
    // server is gone.
    mw->servers().clear();
    Row(QStringLiteral("https://a"))->deleteButton()->click();
    EXPECT_EQ(saved.count(), 0);
    EXPECT_EQ(Rows(), QStringList{"A (https://a)"});
}
