/*
 * Gives the embedded page the shell's context menu, clipboard keys and file drop.
 * handle_createPopMenu has to run before the menu can show or be translated; until then
 * contextMenuEvent and handle_translator return early. Clipboard keys become page actions in
 * event(), and dropped URLs become script calls run in the page.
 */
#include "shell/CWebEngineView.h"

#include "shell/CMainWindow.h"
#include "shell/CText.h"
#include "shell/DropScript.h"
#include "shell/ShellGlobals.h"

#include <QContextMenuEvent>
#include <QCursor>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>

CWebEngineView::CWebEngineView(QWidget* parent) : QWebEngineView(parent)
{
    connect(this, SIGNAL(urlChanged(QUrl)), this, SLOT(Slot_UrlChanged(QUrl)));
    setAcceptDrops(true);
}

CWebEngineView::~CWebEngineView() = default;

void CWebEngineView::Slot_UrlChanged(QUrl) {}

void CWebEngineView::handle_createPopMenu()
{
    m_menu = new QMenu(this);
    m_menu->setStyleSheet(QStringLiteral("QMenu{font-size:13px}"));
    // These actions belong to the current page; a page set later has its own, which this menu
    // would not reach.
    QWebEnginePage* p = page();
    m_copy = p->action(QWebEnginePage::Copy);
    m_paste = p->action(QWebEnginePage::Paste);
    m_cut = p->action(QWebEnginePage::Cut);
    m_selectAll = p->action(QWebEnginePage::SelectAll);
    m_back = p->action(QWebEnginePage::Back);
    m_forward = p->action(QWebEnginePage::Forward);
    m_reload = p->action(QWebEnginePage::Reload);
    for (QAction* a : {m_back, m_forward, m_reload})
        a->setIconVisibleInMenu(false);
    m_menu->addAction(m_back);
    m_menu->addAction(m_forward);
    m_menu->addAction(m_reload);
    m_menu->addSeparator();
    m_menu->addAction(m_copy);
    m_menu->addAction(m_paste);
    m_menu->addAction(m_cut);
    m_menu->addAction(m_selectAll);
}

void CWebEngineView::handle_translator()
{
    // The action pointers are set together with m_menu, so testing the menu covers them all.
    if (!m_menu || !g_mw || !g_mw->texts())
        return;
    const CText& t = *g_mw->texts();
    m_copy->setText(t.Copy);
    m_paste->setText(t.Paste);
    m_cut->setText(t.Cut);
    m_selectAll->setText(t.SelectAll);
    m_back->setText(t.Back);
    m_forward->setText(t.Forward);
    m_reload->setText(t.Reload);
}

bool CWebEngineView::event(QEvent* e)
{
    // The page's own actions run before the key reaches the page.
    if (e->type() == QEvent::ShortcutOverride) {
        auto* k = static_cast<QKeyEvent*>(e);
        // An exact match: Ctrl+Shift+V does not count. On macOS Qt reports the Command key as
        // ControlModifier.
        if (k->modifiers() == Qt::ControlModifier) {
            if (k->key() == Qt::Key_V)
                page()->triggerAction(QWebEnginePage::Paste);
            else if (k->key() == Qt::Key_C)
                page()->triggerAction(QWebEnginePage::Copy);
            else if (k->key() == Qt::Key_X)
                page()->triggerAction(QWebEnginePage::Cut);
        }
    }
    return QWebEngineView::event(e);
}

void CWebEngineView::contextMenuEvent(QContextMenuEvent*)
{
    if (!m_menu)
        return;
    // Offers Reload whatever state the page left the action in.
    m_reload->setEnabled(true);
    m_menu->exec(QCursor::pos());
}

void CWebEngineView::dragEnterEvent(QDragEnterEvent* e)
{
    e->accept();
    QWebEngineView::dragEnterEvent(e);
    // Comes after the base handler, so that handler's verdict cannot undo the acceptance of a URL
    // list.
    if (e->mimeData()->hasFormat(QStringLiteral("text/uri-list")))
        e->acceptProposedAction();
}

void CWebEngineView::dropEvent(QDropEvent* e)
{
    QWebEngineView::dropEvent(e);
    // One call per URL, in list order. A web link has no local path and arrives as "file" with an
    // empty path.
    const QList<QUrl> urls = e->mimeData()->urls();
    for (const QUrl& url : urls)
        page()->runJavaScript(DropScript(DroppedItemOf(url)));
}
