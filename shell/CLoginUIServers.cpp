// The login window's saved servers: chooser rows, Server-menu entries, the
// default mark, Continue and the remembering of a new server after login.
// A server is found by its exact URL; the URL of a chooser text is cut out
// of "name (url)" the same way Continue does it.
#include "shell/CLoginUI.h"

#include "shell/CCombox.h"
#include "shell/CMainWindow.h"
#include "shell/CSwitchModeUI.h"
#include "shell/DialogPlacement.h"
#include "shell/DialogSeams.h"
#include "shell/ItemWidgetFile.h"
#include "shell/ServerEntry.h"
#include "shell/ShellGlobals.h"

#include <QAction>
#include <QActionGroup>
#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>

void CLoginUI::handle_addServer(QString name, QString url)
{
    const QString text = ServerText(name, url);

    auto* item = new QListWidgetItem(m_serverList);
    item->setSizeHint(QSize(300, 30));
    auto* row = new ItemWidgetFile;
    row->setText(text);
    m_serverList->setItemWidget(item, row);
    row->setObjectName(name);
    row->setAccessibleName(url);
    row->setToolTip(text);
    row->setFixedWidth(300);
    connect(row, SIGNAL(signal_mouseClick(QString)), this, SLOT(slot_comboBoxNameChanged(QString)));

    if (!g_mw)
        return;
    // The entry belongs to the main window's exclusive group (its parent),
    // so it goes with the main window or with its server.
    auto* action = new QAction(g_mw->serverGroup());
    action->setCheckable(true);
    g_mw->serverGroup()->addAction(action);
    g_mw->serverMenu()->insertAction(g_mw->exitServerAction(), action);
    action->setText(text);
    action->setObjectName(name);
    action->setToolTip(url);
    connect(action, SIGNAL(triggered(bool)), g_mw, SLOT(slot_actServer()));
}

void CLoginUI::handle_deleteServer(QString url)
{
    if (g_mw) {
        const QList<QAction*> entries = g_mw->serverMenu()->actions();
        for (QAction* a : entries) {
            if (a == g_mw->exitServerAction() || a->toolTip() != url)
                continue;
            g_mw->serverMenu()->removeAction(a);
            disconnect(a, SIGNAL(triggered(bool)), g_mw, SLOT(slot_actServer()));
            delete a;
        }
    }

    // Removing the chooser's current row makes the combo box reset its text;
    // what was shown is decided from the text before the removal.
    const QString shown = m_chooser->currentText();
    const bool wasSelected = SplitServerText(shown).url == url;
    for (int i = m_serverList->count() - 1; i >= 0; --i) {
        QWidget* row = m_serverList->itemWidget(m_serverList->item(i));
        if (!row || row->accessibleName() != url)
            continue;
        m_chooser->hidePopup();
        delete m_serverList->takeItem(i);
    }

    const ServerList* servers = g_mw ? &g_mw->servers() : nullptr;
    if (!servers || servers->isEmpty())
        m_chooser->setCurrentText(QString());
    else if (wasSelected)
        slot_comboBoxNameChanged(ServerText(servers->last().name, servers->last().url));
    else
        m_chooser->setCurrentText(shown);
}

void CLoginUI::slot_comboBoxNameChanged(QString s)
{
    m_chooser->setCurrentText(s);
    m_chooser->setToolTip(s);
    if (g_mw) {
        for (QAction* a : g_mw->serverMenu()->actions()) {
            if (a != g_mw->exitServerAction() && ServerText(a->objectName(), a->toolTip()) == s) {
                a->setChecked(true);
                break;
            }
        }
        const int at = FindServerByUrl(g_mw->servers(), SplitServerText(s).url);
        if (at >= 0)
            m_default->setChecked(g_mw->servers()[at].isDefault);
    }
    m_chooser->hidePopup();
    m_serverList->setVisible(true);
}

void CLoginUI::slot_buttonContinue()
{
    if (!g_mw)
        return;
    if (!m_chooser->isHidden()) {
        const ServerTextParts parts = SplitServerText(m_chooser->currentText());
        g_mw->handle_load(parts.name, parts.url, true);
    } else if (!m_address->isHidden()) {
        // Taken as typed: nothing is trimmed, a typed scheme stays.
        g_mw->handle_load(m_alias->text(), QStringLiteral("https://") + m_address->text(), true);
    }
}

void CLoginUI::handle_deal_account(QString name, QString url)
{
    if (!g_mw)
        return;
    ServerList& servers = g_mw->servers();
    if (FindServerByUrl(servers, url) >= 0)
        return;
    ServerEntry entry{name, url, m_default->isChecked()};
    if (entry.isDefault) {
        for (ServerEntry& e : servers)
            e.isDefault = false;
    }
    servers.append(entry);
    g_mw->handle_saveServerXML();
    handle_addServer(name, url);
}

void CLoginUI::slot_checkbox_auto_connect(bool isChecked)
{
    // In new-server mode the mark is taken when the login succeeds.
    if (!g_mw || m_chooser->isHidden())
        return;
    const QString url = SplitServerText(m_chooser->currentText()).url;
    for (ServerEntry& e : g_mw->servers())
        e.isDefault = isChecked && e.url == url;
    g_mw->handle_saveServerXML();
}

void CLoginUI::slot_exitBrowserModel()
{
    // The confirmation opens centred on this window, 30 px higher; it
    // performs the switch itself when confirmed.
    CSwitchModeUI dialog(nullptr);
    dialog.move(DialogPosition(geometry(), dialog.size()));
    RunDialog(&dialog);
}
