// The server list's style: the application style without focus frames.
#ifndef VELBROOK_SHELL_NOFOCUSRECTSTYLE_H
#define VELBROOK_SHELL_NOFOCUSRECTSTYLE_H

#include <QProxyStyle>

class NoFocusRectStyle : public QProxyStyle {
public:
    NoFocusRectStyle();

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option,
                       QPainter* painter, const QWidget* widget = nullptr) const override;
};

#endif
