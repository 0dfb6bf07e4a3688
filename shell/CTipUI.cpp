/*
 * Lays out the shared dialog frame at fixed coordinates; derived dialogs add their children to it
 * and can reuse slot_buttonClose for their own buttons.
 */
#include "shell/CTipUI.h"

#include "shell/DialogLook.h"

#include <QLabel>
#include <QIcon>
#include <QPushButton>

CTipUI::CTipUI(QWidget* parent) : QDialog(parent)
{
    setFixedSize(310, 170);
    SetDialogFrame(this, QStringLiteral("tipui"));

    connect(MakeCloseButton(this), SIGNAL(clicked(bool)), this, SLOT(slot_buttonClose()));

    auto* warning = new QLabel(this);
    warning->setObjectName(QStringLiteral("warningIcon"));
    warning->setGeometry(26, 20, 24, 24);
    warning->setPixmap(QIcon(QStringLiteral(":/resource/image/warning.svg")).pixmap(24, 24));

    MakeTextLabel(this, ShellText(&CText::Tip), 18, QRect(59, 19, 37, 26))
        ->setObjectName(QStringLiteral("title"));
}

CTipUI::~CTipUI() = default;

void CTipUI::slot_buttonClose()
{
    // For a visible dialog this goes through reject(), so exec() returns Rejected.
    close();
}
