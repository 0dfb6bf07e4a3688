// The device code dialog: shows this device's uuid, Copy puts it on the
// clipboard and closes.
#ifndef VELBROOK_SHELL_CMACHINECODEUI_H
#define VELBROOK_SHELL_CMACHINECODEUI_H

#include "shell/CTipUI.h"

class QLabel;
class QPushButton;

class CMachineCodeUI : public CTipUI {
    Q_OBJECT

public:
    explicit CMachineCodeUI(QWidget* parent = nullptr);
    ~CMachineCodeUI() override;

    QLabel* codeLabel() const { return m_code; }
    QPushButton* copyButton() const { return m_copy; }

public slots:
    void Slot_ButtonOK();
    void slot_ActCopy();

private:
    QLabel* m_code = nullptr;
    QPushButton* m_copy = nullptr;
};

#endif
