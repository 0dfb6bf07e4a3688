// The delete mark of a saved-server row: a borderless button with a cross.
#ifndef VELBROOK_SHELL_BUTTONDELETE_H
#define VELBROOK_SHELL_BUTTONDELETE_H

#include <QPushButton>

class ButtonDelete : public QPushButton {
public:
    explicit ButtonDelete(QWidget* parent);
};

#endif
