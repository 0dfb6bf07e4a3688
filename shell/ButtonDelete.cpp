/*
 * Dresses a push button with an icon from resources that must be registered beforehand.
 */
#include "shell/ButtonDelete.h"

#include <QIcon>

ButtonDelete::ButtonDelete(QWidget* parent) : QPushButton(parent)
{
    setIcon(QIcon(QStringLiteral(":/resource/image/cross.svg")));
    setStyleSheet(QStringLiteral("border:0px;"));
}
