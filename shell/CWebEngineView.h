// The embedded browser's view: its context menu, the copy and paste keys
// taken before the page sees them, and local files and folders dropped on
// it handed to the page's HalvoDrage.
#ifndef VELBROOK_SHELL_CWEBENGINEVIEW_H
#define VELBROOK_SHELL_CWEBENGINEVIEW_H

#include <QUrl>
#include <QWebEngineView>

class QAction;
class QMenu;

class CWebEngineView : public QWebEngineView {
    Q_OBJECT

public:
    explicit CWebEngineView(QWidget* parent = nullptr);
    ~CWebEngineView() override;

    void handle_createPopMenu();
    void handle_translator();

    QMenu* popMenu() const { return m_menu; }

public slots:
    void Slot_UrlChanged(QUrl url);

protected:
    bool event(QEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dropEvent(QDropEvent* e) override;

private:
    QMenu* m_menu = nullptr;
    QAction* m_copy = nullptr;
    QAction* m_paste = nullptr;
    QAction* m_cut = nullptr;
    QAction* m_selectAll = nullptr;
    QAction* m_back = nullptr;
    QAction* m_forward = nullptr;
    QAction* m_reload = nullptr;
};

#endif
