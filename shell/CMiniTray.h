// The tray icon: a click brings the current window forward, the context
// request pops up the one-entry menu whose Quit ends the program. Where the
// desktop has no tray host the icon is simply not shown.
#ifndef VELBROOK_SHELL_CMINITRAY_H
#define VELBROOK_SHELL_CMINITRAY_H

#include <QSystemTrayIcon>

#include <memory>

class QAction;
class QMenu;

class CMiniTray : public QSystemTrayIcon {
    Q_OBJECT

public:
    explicit CMiniTray(QObject* parent = nullptr);
    ~CMiniTray() override;

    void handle_translator();

    QMenu* trayMenu() const { return m_menu.get(); }
    QAction* quitAction() const { return m_quit.get(); }

public slots:
    void slot_activatedSysTrayIcon(QSystemTrayIcon::ActivationReason act);
    void slot_actExit();

private:
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QAction> m_quit;
};

#endif
