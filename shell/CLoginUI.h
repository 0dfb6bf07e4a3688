// The login window: choose a saved server or enter a new one, mark the
// default server, start the login page load and show its state; in browser
// mode only a short text and a link back to the client login. The saved
// servers belong to the main window (g_mw); this window changes them there
// and has them written after every change.
#ifndef VELBROOK_SHELL_CLOGINUI_H
#define VELBROOK_SHELL_CLOGINUI_H

#include <QMainWindow>

class CCombox;
class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

class CLoginUI : public QMainWindow {
    Q_OBJECT

public:
    explicit CLoginUI(QWidget* parent = nullptr);
    ~CLoginUI() override;

    void handle_Init();
    void handle_addServer(QString name, QString url);
    void handle_deleteServer(QString url);
    void handle_set_login_state(QString state);
    void handle_translator();
    void handle_deal_account(QString name, QString url);
    void handle_setControlState(bool enabled);
    void handle_switch_login(bool newServer);
    void handle_switch_brower_model(bool browserMode);

    bool isBrowserMode() const { return m_browserMode; }

    // The widgets, for the main window's start-up and for tests.
    QListWidget* serverListView() const { return m_serverList; }
    QLabel* stateLine() const { return m_state; }
    QLabel* logo() const { return m_logo; }
    QLabel* heading() const { return m_heading; }
    QLabel* addressCaption() const { return m_addressCaption; }
    QLabel* aliasCaption() const { return m_aliasCaption; }
    QLineEdit* addressEdit() const { return m_address; }
    QLabel* prefixLabel() const { return m_prefix; }
    CCombox* serverChooser() const { return m_chooser; }
    QCheckBox* defaultBox() const { return m_default; }
    QLineEdit* aliasEdit() const { return m_alias; }
    QPushButton* continueButton() const { return m_continue; }
    QPushButton* newServerLink() const { return m_newServer; }
    QPushButton* selectServerLink() const { return m_selectServer; }
    QLabel* bottomLogo() const { return m_bottomLogo; }
    QLabel* browserModeText() const { return m_browserText; }
    QPushButton* browserModeLink() const { return m_browserLink; }

public slots:
    void slot_buttonContinue();
    void slot_checkbox_auto_connect(bool isChecked);
    void slot_comboBoxNameChanged(QString s);
    void slot_switch_new_server();
    void slot_switch_select_server();
    void slot_exitBrowserModel();

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void buildWidgets();
    void styleWidgets();
    void connectWidgets();

    QListWidget* m_serverList = nullptr;
    bool m_browserMode = false;
    // Set by a show; the next paint says "CLoginUI shown" on the debug
    // stream, so the time a window takes to appear can be seen from outside.
    bool m_announcePaint = false;
    QLabel* m_state = nullptr;
    QLabel* m_logo = nullptr;
    QLabel* m_heading = nullptr;
    QLabel* m_addressCaption = nullptr;
    QLabel* m_aliasCaption = nullptr;
    QLineEdit* m_address = nullptr;
    QLabel* m_prefix = nullptr;
    CCombox* m_chooser = nullptr;
    QCheckBox* m_default = nullptr;
    QLineEdit* m_alias = nullptr;
    QPushButton* m_continue = nullptr;
    QPushButton* m_newServer = nullptr;
    QPushButton* m_selectServer = nullptr;
    QLabel* m_bottomLogo = nullptr;
    QLabel* m_browserText = nullptr;
    QPushButton* m_browserLink = nullptr;
};

#endif
