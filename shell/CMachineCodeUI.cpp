/*
 * Builds a dialog that reads the device uuid from the core once, in the constructor, and whose
 * Copy button puts the label's text on the clipboard before closing; slot_ActCopy does the copying
 * alone and leaves the dialog open.
 */
#include "shell/CMachineCodeUI.h"

#include "core/halvo_core.h"
#include "shell/CMainWindow.h"
#include "shell/DialogLook.h"
#include "shell/ShellGlobals.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>

CMachineCodeUI::CMachineCodeUI(QWidget* parent) : CTipUI(parent)
{
    MakeTextLabel(this, ShellText(&CText::MachineCodeIs), 14, QRect(26, 56, 250, 23))
        ->setObjectName(QStringLiteral("caption"));

    // Without a main window or a core the label is empty, and Copy then puts an empty text on the
    // clipboard.
    HalvoCore* core = g_mw ? g_mw->core() : nullptr;
    m_code = MakeTextLabel(this, core ? core->Get_Deviceuuid() : QString(), 14,
                           QRect(26, 79, width(), 28));
    m_code->setObjectName(QStringLiteral("code"));
    m_code->setWordWrap(true);
    m_code->setContextMenuPolicy(Qt::NoContextMenu);

    m_copy = MakeFilledButton(this, ShellText(&CText::Copy), QStringLiteral("rgba(33, 150, 243, 1)"),
                              QRect(width() - 98, 125, 68, 30));
    connect(m_copy, SIGNAL(clicked(bool)), this, SLOT(Slot_ButtonOK()));
}

CMachineCodeUI::~CMachineCodeUI() = default;

void CMachineCodeUI::Slot_ButtonOK()
{
    slot_ActCopy();
    close();
}

void CMachineCodeUI::slot_ActCopy()
{
    QGuiApplication::clipboard()->setText(m_code->text(), QClipboard::Clipboard);
}
