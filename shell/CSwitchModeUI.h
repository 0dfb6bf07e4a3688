// The confirmation for leaving browser mode: OK ends the page's session and
// brings the client login back.
#ifndef VELBROOK_SHELL_CSWITCHMODEUI_H
#define VELBROOK_SHELL_CSWITCHMODEUI_H

#include "shell/CTipUI.h"

class QPushButton;

class CSwitchModeUI : public CTipUI {
    Q_OBJECT

public:
    explicit CSwitchModeUI(QWidget* parent = nullptr);
    ~CSwitchModeUI() override;

    QPushButton* cancelButton() const { return m_cancel; }
    QPushButton* okButton() const { return m_ok; }

public slots:
    void slot_ButtonOK();

private:
    QPushButton* m_cancel = nullptr;
    QPushButton* m_ok = nullptr;
};

#endif
