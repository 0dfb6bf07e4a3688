// The about dialog: product icon, version, a link to the data folder with
// the logs, the small logo.
#ifndef VELBROOK_SHELL_CABOUTUI_H
#define VELBROOK_SHELL_CABOUTUI_H

#include <QDialog>

class QLabel;
class QPushButton;

class CAboutUI : public QDialog {
    Q_OBJECT

public:
    explicit CAboutUI(QWidget* parent = nullptr);
    ~CAboutUI() override;

    QLabel* versionLabel() const { return m_version; }
    QPushButton* logButton() const { return m_log; }

public slots:
    void slot_buttonClose();
    void slot_buttonLog();

private:
    QLabel* m_version = nullptr;
    QPushButton* m_log = nullptr;
};

#endif
