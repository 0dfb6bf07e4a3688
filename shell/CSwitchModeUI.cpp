/*
 * Builds the confirmation on the frame that CTipUI lays out. Cancel goes to the inherited
 * slot_buttonClose; OK goes to slot_ButtonOK, which acts through g_mw and then closes. The texts
 * are read once, in the constructor.
 */
#include "shell/CSwitchModeUI.h"

#include "shell/CLoginUI.h"
#include "shell/CMainWindow.h"
#include "shell/DialogLook.h"
#include "shell/ShellGlobals.h"

#include <QLabel>
#include <QPushButton>

CSwitchModeUI::CSwitchModeUI(QWidget* parent) : CTipUI(parent)
{
    QLabel* message =
        MakeTextLabel(this, ShellText(&CText::SwitchModelTip), 14, QRect(26, 46, 253, 80));
    message->setObjectName(QStringLiteral("message"));
    message->setWordWrap(true);

    const QString blue = QStringLiteral("rgba(0, 123, 197, 1)");
    m_cancel = MakeFilledButton(this, ShellText(&CText::Cancel), blue, QRect(124, 127, 68, 30));
    m_ok = MakeFilledButton(this, ShellText(&CText::OK), blue, QRect(212, 127, 68, 30));
    connect(m_cancel, SIGNAL(clicked(bool)), this, SLOT(slot_buttonClose()));
    connect(m_ok, SIGNAL(clicked(bool)), this, SLOT(slot_ButtonOK()));
}

CSwitchModeUI::~CSwitchModeUI() = default;

void CSwitchModeUI::slot_ButtonOK()
{
    // The page's session ends first, so its transfers stop before the
    // client login comes back.
    if (g_mw) {
        g_mw->slot_exitServer();
        // Without a login window the session is still ended and the dialog still closes.
        if (CLoginUI* login = g_mw->loginUI())
            login->handle_switch_brower_model(false);
    }
    // close() ends an exec() with Rejected, so the result does not tell OK from Cancel.
    close();
}
