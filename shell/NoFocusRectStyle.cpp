#include "shell/NoFocusRectStyle.h"

#include <QApplication>

// A proxy built on a style by name owns that new style, never the
// application's own (which the application deletes).
NoFocusRectStyle::NoFocusRectStyle()
    : QProxyStyle(QApplication::style()->objectName())
{
}

void NoFocusRectStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option,
                                     QPainter* painter, const QWidget* widget) const
{
    if (element == QStyle::PE_FrameFocusRect)
        return;
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}
