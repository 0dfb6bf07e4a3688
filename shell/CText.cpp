/*
 * Fills the UI texts from one table that pairs a translation key with a pointer to its member. The
 * constructor walks the table, and Key and At read the same rows, so an index names the same text
 * in both.
 */
#include "shell/CText.h"

#include <QObject>

#include <array>

namespace {

struct Entry {
    const char* key;
    QString CText::*member;
};

// One row per text, in member order; the key doubles as the source text.
#define VB_TEXT(k) Entry{QT_TRANSLATE_NOOP("QObject", #k), &CText::k}
// A new text needs its member, a row here and kCount raised: surplus rows do not compile, while a
// missing one leaves a null entry for the constructor to write through.
const std::array<Entry, CText::kCount> kTable = {{
    VB_TEXT(Server), VB_TEXT(ExitServer), VB_TEXT(Help), VB_TEXT(About),
    VB_TEXT(MachineCode), VB_TEXT(CheckUpdate), VB_TEXT(ServerName), VB_TEXT(OK),
    VB_TEXT(Cancel), VB_TEXT(Tip), VB_TEXT(MachineCodeIs), VB_TEXT(UseNewestVersion),
    VB_TEXT(ConnectFailed), VB_TEXT(LowPermission), VB_TEXT(Language), VB_TEXT(Chinese),
    VB_TEXT(English), VB_TEXT(Version), VB_TEXT(TransferLog), VB_TEXT(Copy),
    VB_TEXT(Paste), VB_TEXT(Cut), VB_TEXT(Back), VB_TEXT(Forward),
    VB_TEXT(Reload), VB_TEXT(SelectAll), VB_TEXT(SaveAs), VB_TEXT(OriginalFile),
    VB_TEXT(FindNewVerIsDown), VB_TEXT(CheckUpdateFailed), VB_TEXT(Setting), VB_TEXT(AutoStart),
    VB_TEXT(MiniTray), VB_TEXT(Exit), VB_TEXT(ConnectNewServer), VB_TEXT(ServerAddress),
    VB_TEXT(ServerAlias), VB_TEXT(Continue), VB_TEXT(SelectServer), VB_TEXT(BrowserModel),
    VB_TEXT(ExitBrowserModel), VB_TEXT(SwitchModelTip), VB_TEXT(SetDefaultServer), VB_TEXT(UserManual),
    VB_TEXT(Tutotial),
}};
#undef VB_TEXT

} // namespace

CText::CText()
{
    // tr() gets a variable here, so QT_TRANSLATE_NOOP marks the literals above for the translation
    // tools.
    for (const Entry& e : kTable)
        this->*e.member = QObject::tr(e.key);
}

const char* CText::Key(int index)
{
    // at() throws for an index outside 0 to 44.
    return kTable.at(static_cast<size_t>(index)).key;
}

const QString& CText::At(int index) const
{
    return this->*kTable.at(static_cast<size_t>(index)).member;
}
