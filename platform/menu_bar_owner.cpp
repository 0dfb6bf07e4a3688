#include "platform/menu_bar_owner.h"

#include <QMainWindow>
#include <QMenuBar>

void GiveMenuBar(QMainWindow* window, QMenuBar* bar)
{
    if (window->menuWidget() == bar)
        return;
    // Moving the bar makes its old window's layout forget it (the bar is no
    // longer that window's child), so nobody deletes it on the way.
    window->setMenuBar(bar);
    bar->setVisible(true);
}
