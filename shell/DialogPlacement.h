// Where a dialog opens: its centre on the reference window's centre, then
// 30 pixels higher.
#ifndef VELBROOK_SHELL_DIALOGPLACEMENT_H
#define VELBROOK_SHELL_DIALOGPLACEMENT_H

#include <QPoint>
#include <QRect>
#include <QSize>

// Top-left corner for a dialog of size dialog over the window geometry ref;
// each halving is an integer division (rounding toward zero).
QPoint DialogPosition(const QRect& ref, const QSize& dialog);

#endif
