// The common look of the shell's small dialogs: frameless, white with a
// 1 px #ccc border, a close mark in the top left corner, text buttons with
// the pointing hand.
#ifndef VELBROOK_SHELL_DIALOGLOOK_H
#define VELBROOK_SHELL_DIALOGLOOK_H

#include "shell/CText.h"

#include <QString>

class QDialog;
class QRect;
class QLabel;
class QPushButton;
class QWidget;

// A text of the main window's current table; empty before it exists.
QString ShellText(QString CText::*text);

// Frameless, the object name and the border style sheet on that name.
void SetDialogFrame(QDialog* dialog, const QString& objectName);
// The close mark at 8, 8, 12 x 12 in its three states.
QPushButton* MakeCloseButton(QWidget* parent);
// A label with the text colour rgba(51, 51, 51, 1) at that pixel size.
QLabel* MakeTextLabel(QWidget* parent, const QString& text, int pixelSize, const QRect& geometry);
// A filled text button: white 12 px text on the colour (an rgba() text),
// 2 px corners, transparent border, pointing hand.
QPushButton* MakeFilledButton(QWidget* parent, const QString& text, const QString& colour,
                              const QRect& geometry);

#endif
