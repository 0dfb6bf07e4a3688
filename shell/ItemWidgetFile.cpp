/*
 * Shows one server as a row and reports a mouse release on it by the label text. For a deletion
 * the row looks up its URL in the main window's list, removes the entry and saves before the login
 * window drops the row.
 */
#include "shell/ItemWidgetFile.h"

#include "shell/ButtonDelete.h"
#include "shell/CLoginUI.h"
#include "shell/CMainWindow.h"
#include "shell/ShellGlobals.h"

#include <QHBoxLayout>
#include <QLabel>

ItemWidgetFile::ItemWidgetFile(QWidget* parent) : QWidget(parent)
{
    auto* deleteButton = new ButtonDelete(this);
    m_label = new QLabel(this);
    auto* row = new QHBoxLayout(this);
    row->addWidget(m_label);
    row->addStretch();
    row->addWidget(deleteButton);
    row->setContentsMargins(17, 4, 14, 3);
    connect(deleteButton, SIGNAL(clicked(bool)), this, SLOT(slot_buttonDelete()));
}

QPushButton* ItemWidgetFile::deleteButton() const
{
    // Found by type, so a second QPushButton in the row would make the answer ambiguous.
    return findChild<QPushButton*>();
}

void ItemWidgetFile::setText(const QString& text)
{
    m_label->setText(text);
}

QString ItemWidgetFile::text() const
{
    return m_label->text();
}

void ItemWidgetFile::slot_buttonDelete()
{
    if (!g_mw)
        return;
    // A local copy, because the call that receives it at the end deletes this row.
    const QString url = accessibleName();
    ServerList& servers = g_mw->servers();
    const int at = FindServerByUrl(servers, url);
    if (at < 0)
        return;
    servers.remove(at);
    g_mw->handle_saveServerXML();
    // The login window deletes this row: nothing of it is used afterwards.
    g_mw->loginUI()->handle_deleteServer(url);
}

void ItemWidgetFile::mouseReleaseEvent(QMouseEvent*)
{
    emit signal_mouseClick(m_label->text());
}
