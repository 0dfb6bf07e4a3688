/*
 * Builds the about dialog at fixed pixel positions: an icon, the version, a link-like log button
 * and a logo. All of it happens in the constructor, and afterwards the two slots only close the
 * dialog or open the data folder. The widgets created here have the dialog as parent, so Qt
 * deletes them with it.
 */
#include "shell/CAboutUI.h"

#include "shell/CMainWindow.h"
#include "shell/DialogLook.h"
#include "shell/DialogSeams.h"

#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QUrl>

CAboutUI::CAboutUI(QWidget* parent) : QDialog(parent)
{
    SetDialogFrame(this, QStringLiteral("about"));
    // Comes before the logo is placed, since that position is worked out from width().
    resize(330, 414);

    connect(MakeCloseButton(this), SIGNAL(clicked(bool)), this, SLOT(slot_buttonClose()));

    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("appIcon"));
    icon->setGeometry(127, 74, 76, 76);
    icon->setPixmap(QIcon(QStringLiteral(":/resource/image/app_icon.svg")).pixmap(64, 64));

    m_version = MakeTextLabel(this,
                              ShellText(&CText::Version) + QLatin1Char(':')
                                  + CMainWindow::handle_getVersion(),
                              14, QRect(0, 184, 330, 23));
    m_version->setObjectName(QStringLiteral("version"));
    m_version->setAlignment(Qt::AlignCenter);

    m_log = new QPushButton(ShellText(&CText::TransferLog), this);
    m_log->setObjectName(QStringLiteral("logButton"));
    m_log->setCursor(Qt::PointingHandCursor);
    m_log->setStyleSheet(
        QStringLiteral("QPushButton{color: rgba(0, 123, 197, 1);font-size: 14px;border:none}"));
    // Applies the style sheet now; otherwise the text could be measured in the default font
    // instead of the 14-pixel one.
    m_log->ensurePolished();
    const int w = m_log->fontMetrics().horizontalAdvance(m_log->text());
    m_log->setMinimumWidth(w);
    // Centres the button with 11 spare pixels on each side of the text. For a text 80 wide, x is
    // 114 and the width 102, which leaves 114 on the right of the 330-wide dialog.
    m_log->setGeometry((308 - w) / 2, 246, w + 22, 23);
    connect(m_log, SIGNAL(clicked(bool)), this, SLOT(slot_buttonLog()));

    auto* logo = new QLabel(this);
    logo->setObjectName(QStringLiteral("logo"));
    // At a width of 330 this gives x = 65, equal margins around the 200-pixel logo.
    logo->setGeometry((width() - 200) / 2, 348, 200, 40);
    logo->setPixmap(QIcon(QStringLiteral(":/resource/image/logo_small.svg")).pixmap(200, 40));
}

CAboutUI::~CAboutUI() = default;

void CAboutUI::slot_buttonClose()
{
    close();
}

void CAboutUI::slot_buttonLog()
{
    // The folder of the INI, the saved servers and the logs; a failure to
    // show it is not reported. The dialog stays open.
    OpenExternalUrl(
        QUrl::fromLocalFile(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)));
}
