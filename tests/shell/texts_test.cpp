/*
 * Checks the table of user-visible texts from both ends: as bare keys when a CText stands alone,
 * and as English once the shell is running. One expected table drives both checks by index, so it
 * also pins the order of the keys. The last test asks the main window for another language and
 * follows the result through its state, the settings file, a menu title and a text.
 */
#include "shell_fixture.h"

#include "shell/AppSettingsFile.h"
#include "shell/CText.h"

#include <QAction>
#include <QMenu>

namespace {

// Rows are matched to CText by position, so a text added or moved there needs the same change
// here. A missing row would leave null pointers at the end of the array, and the key comparison
// would fail on them.
const struct {
    const char* key;
    const char* english;
} kTexts[CText::kCount] = {
        {"Server", "Server"},
        {"ExitServer", "Exit server"},
        {"Help", "Help"},
        {"About", "About"},
        {"MachineCode", "Device code"},
        {"CheckUpdate", "Check update"},
        {"ServerName", "Server name"},
        {"OK", "OK"},
        {"Cancel", "Cancel"},
        {"Tip", "Tips"},
        {"MachineCodeIs", "Your current device code is"},
        {"UseNewestVersion", "You are using the latest version"},
        {"ConnectFailed", "Server connection failed, please check network or change server address"},
        {"LowPermission", "Device cannot log in because of setting security permission, please contact the administrator"},
        {"Language", "Language"},
        {"Chinese", "Chinese"},
        {"English", "English"},
        {"Version", "Version"},
        {"TransferLog", "System Log"},
        {"Copy", "Copy"},
        {"Paste", "Paste"},
        {"Cut", "Cut"},
        {"Back", "Back"},
        {"Forward", "Forward"},
        {"Reload", "Reload"},
        {"SelectAll", "Select all"},
        {"SaveAs", "Save as"},
        {"OriginalFile", "Page original document"},
        {"FindNewVerIsDown", "Find a new version, download it?"},
        {"CheckUpdateFailed", "Check update failed"},
        {"Setting", "Settings"},
        {"AutoStart", "Start up automatically when system starts"},
        {"MiniTray", "Minimize to system tray when window closed"},
        {"Exit", "Quit"},
        {"ConnectNewServer", "Connect to the new server"},
        {"ServerAddress", "Server address"},
        {"ServerAlias", "Alias"},
        {"Continue", "Continue"},
        {"SelectServer", "Select Server"},
        {"BrowserModel", "Now you can use Halvo via browser, if you prefer to access Halvo via client application,"},
        {"ExitBrowserModel", "please click here"},
        {"SwitchModelTip", "Click OK will stop active transmission tasks on the browser, and switch to client app login. Continue?"},
        {"SetDefaultServer", "Set as default server"},
        {"UserManual", "User Manual(pdf)"},
        {"Tutotial", "Tutotial"},
};

} // namespace

// Without a loaded translation every text is its bare key.
TEST_F(ShellTest, TextsWithoutTranslatorAreTheKeys)
{
    CText texts;
    for (int i = 0; i < CText::kCount; ++i) {
        EXPECT_STREQ(CText::Key(i), kTexts[i].key) << i;
        EXPECT_EQ(texts.At(i), QString::fromLatin1(kTexts[i].key)) << i;
    }
    // Ties the named member to its index: row 4 has the key "MachineCode" but the English "Device
    // code", so an applied translation would show up here.
    EXPECT_EQ(texts.MachineCode, QStringLiteral("MachineCode"));
}

TEST_F(ShellTest, TextsWithTranslatorAreTheEnglishTable)
{
    StartShell();
    const CText& texts = *mw->texts();
    // On a mismatch the key is printed, since it names the row whatever text came back.
    for (int i = 0; i < CText::kCount; ++i)
        EXPECT_EQ(texts.At(i), QString::fromUtf8(kTexts[i].english)) << kTexts[i].key;
    EXPECT_EQ(texts.Tutotial, QStringLiteral("Tutotial"));
    EXPECT_EQ(texts.UserManual, QStringLiteral("User Manual(pdf)"));
    // The sentence runs on into the ExitBrowserModel text, "please click here", so the trailing
    // comma belongs to it.
    EXPECT_TRUE(texts.BrowserModel.endsWith(QLatin1Char(',')));
    EXPECT_EQ(mw->machineCodeAction()->text(), QStringLiteral("Device code"));
}

// Any language asked for (as the web page may) leaves English applied,
// stored and shown.
TEST_F(ShellTest, LanguageSwitchAlwaysAppliesEnglish)
{
    StartShell();
    mw->slot_switch_language(1);
    // Fatal, because the pointer is dereferenced at the end of the test.
    ASSERT_NE(mw->texts(), nullptr);
    EXPECT_EQ(mw->language(), 0);
    // Read back from the settings file, so this covers what was stored and not just the window's
    // own state.
    EXPECT_EQ(ReadAppSettings(AppSettingsPath()).language, 0);
    EXPECT_EQ(mw->serverMenu()->title(), QStringLiteral("Server"));
    EXPECT_EQ(mw->texts()->ConnectFailed,
              QStringLiteral("Server connection failed, please check network or change server address"));
}
