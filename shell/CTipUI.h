// The frame of the small dialogs: 310 x 170, a close mark, the warning
// icon and the title "Tips". The dialogs built on it add their own lines.
#ifndef VELBROOK_SHELL_CTIPUI_H
#define VELBROOK_SHELL_CTIPUI_H

#include <QDialog>

class CTipUI : public QDialog {
    Q_OBJECT

public:
    explicit CTipUI(QWidget* parent = nullptr);
    ~CTipUI() override;

public slots:
    void slot_buttonClose();
};

#endif
