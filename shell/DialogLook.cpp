/*
 * Makes the pieces the small dialogs share, styled by style sheets and placed at absolute
 * coordinates without layouts. The parent passed in owns each widget made, so callers can keep
 * plain pointers. Texts are copied into the widgets, so a language switch does not reach those
 * already made.
 */
#include "shell/DialogLook.h"

#include "shell/CMainWindow.h"
#include "shell/ShellGlobals.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>

QString ShellText(QString CText::*text)
{
    const CText* texts = g_mw ? g_mw->texts() : nullptr;
    // The member pointer picks the text: &CText::Cancel reads texts->Cancel. Returned by value, it
    // outlives a rebuild of the table.
    return texts ? texts->*text : QString();
}

void SetDialogFrame(QDialog* dialog, const QString& objectName)
{
    dialog->setWindowFlags(Qt::FramelessWindowHint);
    dialog->setObjectName(objectName);
    // The name selector keeps the border off child widgets, which a bare QWidget rule would match
    // too; "tipui" gives QWidget#tipui.
    dialog->setStyleSheet(QStringLiteral("QWidget#%1{background-color:#fff;border:1px solid #ccc}")
                              .arg(objectName));
}

QPushButton* MakeCloseButton(QWidget* parent)
{
    auto* close = new QPushButton(parent);
    close->setObjectName(QStringLiteral("closeButton"));
    close->setGeometry(8, 8, 12, 12);
    close->setCursor(Qt::PointingHandCursor);
    close->setStyleSheet(QStringLiteral(
        "QPushButton{border:none;border-image:url(:/resource/image/close_normal.svg)}"
        "QPushButton:hover{border-image:url(:/resource/image/close_hover.svg)}"
        "QPushButton:pressed{border-image:url(:/resource/image/close_pressed.svg)}"));
    return close;
}

QLabel* MakeTextLabel(QWidget* parent, const QString& text, int pixelSize, const QRect& geometry)
{
    auto* label = new QLabel(text, parent);
    label->setGeometry(geometry);
    label->setStyleSheet(
        QStringLiteral("color: rgba(51, 51, 51, 1);font-size: %1px").arg(pixelSize));
    return label;
}

QPushButton* MakeFilledButton(QWidget* parent, const QString& text, const QString& colour,
                              const QRect& geometry)
{
    auto* button = new QPushButton(text, parent);
    button->setGeometry(geometry);
    button->setCursor(Qt::PointingHandCursor);
    // The colour goes into the sheet as it stands, so it must be valid style sheet syntax.
    button->setStyleSheet(QStringLiteral("QPushButton{border-radius:2px;background-color:%1;"
                                         "color:#fff;font-size:12px;border:1px solid transparent}")
                              .arg(colour));
    return button;
}
