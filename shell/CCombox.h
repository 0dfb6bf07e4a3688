// The server chooser: a combo box the mouse wheel never changes.
#ifndef VELBROOK_SHELL_CCOMBOX_H
#define VELBROOK_SHELL_CCOMBOX_H

#include <QComboBox>

class CCombox : public QComboBox {
public:
    using QComboBox::QComboBox;

protected:
    void wheelEvent(QWheelEvent*) override {}
};

#endif
