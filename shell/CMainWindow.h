// The main window: the application's controller. It holds the saved
// servers and the application settings, the UI texts and translators, the
// menu bar it hands to the login window while nobody is logged in, the
// embedded browser, and the transfer core and local API it creates.
#ifndef VELBROOK_SHELL_CMAINWINDOW_H
#define VELBROOK_SHELL_CMAINWINDOW_H

#include "shell/ServerEntry.h"

#include <QMainWindow>
#include <QStringList>

#include <functional>
#include <memory>

class CApplication;
class CCheckUpdateUI;
class CLoginUI;
class CMiniTray;
class CWebEngineView;
class HalvoHttpd;
class HalvoPortal;
class QTimer;
class QWebEngineView;
class CText;
class CThread;
class HalvoCore;
class QAction;
class QActionGroup;
class QMenu;
class QMenuBar;
class QSplitter;
class QTranslator;

class CMainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit CMainWindow(QWidget* parent = nullptr);
    ~CMainWindow() override;

    // Start-up steps, in the order the program calls them.
    void handle_setLoginUI(CLoginUI* login);
    void handle_createMainWindow();
    void handle_createHalvoCore();
    void handle_show(CApplication* cpp);

    // The first connection, 100 ms after start-up, to the default server.
    void handle_delayLogin();
    void handle_default_connect();

    // The embedded browser and the developer-tools view.
    void handle_createWebEngine();
    void handle_destroyWebEngine();
    void handle_createBrowserDebuggerUI();

    // The one shut-down path; runs its steps once however often it is asked.
    void handle_exit_application();
    // A later launch of the program handed over its document (empty for a
    // plain launch). In browser mode no window shows on activation; a plain
    // launch then brings the login window back when there is no tray to
    // reach the program by.
    void handle_secondLaunch(const QString& document);
    // Deletes the tray icon when there is one.
    void handle_deleteTray();
    // Waits at most timeoutMs for the gate thread's teardown after the
    // session closed; true when it finished. Without a hook nothing waits.
    using GateTeardownWait = std::function<bool(int timeoutMs)>;
    void handle_setGateTeardownWait(GateTeardownWait wait);

    // The application INI and ServerConfig.xml.
    void handle_readConfigINI();
    void handle_saveConfigINI();
    int handle_readServerXML();
    void handle_saveServerXML();

    // After the login page of the current server loaded: the main window
    // with the menu bar replaces the login window.
    void handle_alreay_login();

    // Menus.
    void handle_createMenu();
    void handle_translator();

    // Dialog placement: centred on the main window when it is visible, else
    // on the login window, then 30 px higher.
    QWidget* handle_dialogReference() const;
    void handle_placeDialog(QWidget* dialog) const;

    static QString handle_getVersion();

    // The tray icon, made by the constructor and shown wherever the
    // desktop has a tray host.
    void handle_createTray();

    // What the login window and the dialogs reach through g_mw.
    ServerList& servers() { return m_servers; }
    CText* texts() const { return m_texts.get(); }
    CLoginUI* loginUI() const { return m_login; }
    QMenuBar* sharedMenuBar() const { return m_menuBar; }
    QMenu* serverMenu() const { return m_serverMenu.get(); }
    QMenu* helpMenu() const { return m_helpMenu.get(); }
    QActionGroup* serverGroup() const { return m_serverGroup; }
    QAction* exitServerAction() const { return m_actExitServer.get(); }
    QAction* quitAction() const { return m_actQuit.get(); }
    QAction* aboutAction() const { return m_actAbout.get(); }
    QAction* machineCodeAction() const { return m_actMachineCode.get(); }
    QAction* checkUpdateAction() const { return m_actCheckUpdate.get(); }
    QSplitter* splitter() const { return m_splitter; }
    int language() const { return m_language; }
    bool autoStart() const { return m_autoStart; }
    bool miniTray() const { return m_miniTray; }
    bool isLoggedIn() const { return m_loggedIn; }
    QString currentServerName() const { return m_serverName; }
    QString currentServerUrl() const { return m_serverUrl; }
    CWebEngineView* webView() const { return m_browser; }
    QWebEngineView* debuggerView() const { return m_debugger; }
    HalvoCore* core() const { return m_core; }
    HalvoHttpd* httpd() const { return m_httpd; }
    HalvoPortal* portal() const { return m_portal; }
    bool isLoginPending() const { return m_loginPending; }
    // Until the first connection's 100 ms have passed.
    bool isDelayedLoginPending() const { return m_delayLoginTimer != nullptr; }
    bool isExiting() const { return m_exiting; }
    void handle_setCore(HalvoCore* core) { m_core = core; }
    CMiniTray* tray() const { return m_tray.get(); }
    CThread* updateWorker() const { return m_updateWorker.get(); }
    CCheckUpdateUI* updateDialog() const { return m_updateDialog.get(); }

signals:
    void sig_return();
    void sig_browserActive();
    // After every successful write of ServerConfig.xml.
    void sig_serversSaved();

public slots:
    void slot_delayLogin();
    void slot_show();
    // Back to the login window's menu bar, nobody logged in.
    void slot_return();
    void slot_switch_language(int iLan);
    // Virtual so that window tests without a browser engine can take the
    // load over.
    virtual void handle_load(QString sName, QString sUrl, bool isLogin);
    void slot_aboutUI();
    void slot_machineCode();
    void slot_checkupdate(bool checkType);
    void slot_actServer();
    void slot_exitServer();
    void Slot_LoadUrlFinish(bool isSuccess);
    void slot_browserActive();

protected:
    // The server of the last login page load.
    void setCurrentServer(const QString& name, const QString& url)
    {
        m_serverName = name;
        m_serverUrl = url;
    }
    bool eventFilter(QObject* obj, QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void wheelEvent(QWheelEvent*) override {}
    void closeEvent(QCloseEvent*) override {}

private:
    // The saved servers' addresses, for the local API's origin check.
    void handle_handServersToHttpd();
    bool InBrowserMode() const;

    QSplitter* m_splitter = nullptr;
    CLoginUI* m_login = nullptr;
    CWebEngineView* m_browser = nullptr;
    QWebEngineView* m_debugger = nullptr;
    int m_devToolsPort = 0;  // while the debugger view exists
    ServerList m_servers;
    HalvoCore* m_core = nullptr;
    HalvoPortal* m_portal = nullptr;
    HalvoHttpd* m_httpd = nullptr;
    std::unique_ptr<CText> m_texts;
    std::unique_ptr<QAction> m_actExitServer;
    // The application menu's Quit, at the end of the Server menu.
    std::unique_ptr<QAction> m_actQuit;
    std::unique_ptr<QMenu> m_serverMenu;
    QActionGroup* m_serverGroup = nullptr;
    int m_language = 0;
    bool m_autoStart = true;
    bool m_miniTray = true;
    bool m_loggedIn = false;
    QMenuBar* m_menuBar = nullptr;
    std::unique_ptr<QTranslator> m_qtTranslator;
    std::unique_ptr<QTranslator> m_appTranslator;
    QString m_qtTranslationFile;
    QString m_appTranslationFile;
    std::unique_ptr<QMenu> m_helpMenu;
    std::unique_ptr<QAction> m_actAbout;
    std::unique_ptr<QAction> m_actMachineCode;
    std::unique_ptr<QAction> m_actCheckUpdate;
    bool m_loginPending = false;
    QString m_serverName;
    QString m_serverUrl;
    QTimer* m_delayLoginTimer = nullptr;
    bool m_exiting = false;
    GateTeardownWait m_gateTeardownWait;
    std::unique_ptr<CMiniTray> m_tray;
    // Kept for the run; the dialog goes before its worker, whose thread
    // drops the dialog's network objects.
    std::unique_ptr<CThread> m_updateWorker;
    std::unique_ptr<CCheckUpdateUI> m_updateDialog;
};

#endif
