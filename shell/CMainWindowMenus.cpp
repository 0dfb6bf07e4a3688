// The main window's menus, their texts and commands, and where dialogs open.
#include "shell/CMainWindow.h"

#include "shell/CAboutUI.h"
#include "shell/CCheckUpdateUI.h"
#include "shell/CLoginUI.h"
#include "shell/CMachineCodeUI.h"
#include "shell/CText.h"
#include "shell/CThread.h"
#include "shell/DialogPlacement.h"
#include "shell/DialogSeams.h"

#include <QAction>
#include <QActionGroup>
#include <QMenu>
#include <QMenuBar>

void CMainWindow::handle_createMenu()
{
    m_serverMenu.reset(new QMenu);
    m_helpMenu.reset(new QMenu);
    m_menuBar->setStyleSheet(
        QStringLiteral("color: rgba(16, 16, 16, 1);font-size: 14px;text-align: center"));
    const QString menuStyle =
        QStringLiteral("color: rgba(16, 16, 16, 1);font-size: 12px;text-align: center");
    m_serverMenu->setStyleSheet(menuStyle);
    m_helpMenu->setStyleSheet(menuStyle);
    m_menuBar->addMenu(m_serverMenu.get());
    m_menuBar->addMenu(m_helpMenu.get());

    m_actAbout.reset(new QAction);
    m_actMachineCode.reset(new QAction);
    m_actCheckUpdate.reset(new QAction);
    m_serverGroup = new QActionGroup(this);
    m_serverGroup->setExclusive(true);

    m_helpMenu->addAction(m_actAbout.get());
    m_helpMenu->addAction(m_actMachineCode.get());
    m_helpMenu->addAction(m_actCheckUpdate.get());
    connect(m_actAbout.get(), SIGNAL(triggered(bool)), this, SLOT(slot_aboutUI()));
    connect(m_actMachineCode.get(), SIGNAL(triggered(bool)), this, SLOT(slot_machineCode()));
    connect(m_actCheckUpdate.get(), SIGNAL(triggered(bool)), this, SLOT(slot_checkupdate(bool)));

    // No role, so no platform ever turns it into the application's Quit.
    m_actExitServer.reset(new QAction);
    m_actExitServer->setVisible(false);
    m_actExitServer->setMenuRole(QAction::NoRole);
    m_serverMenu->addAction(m_actExitServer.get());
    connect(m_actExitServer.get(), SIGNAL(triggered(bool)), this, SLOT(slot_exitServer()));

    // The application menu's Quit, which macOS puts in every program's menu
    // bar; here it ends the Server menu (its role takes it back to the
    // application menu on macOS). Like the tray's Quit it runs the exit once
    // control is back in the event loop: the exit drops the embedded
    // browser, which may be the widget whose key press chose it.
    m_serverMenu->addSeparator();
    m_actQuit.reset(new QAction);
    m_actQuit->setShortcut(QKeySequence::Quit);
    m_actQuit->setMenuRole(QAction::QuitRole);
    m_serverMenu->addAction(m_actQuit.get());
    connect(m_actQuit.get(), &QAction::triggered, this, &CMainWindow::handle_exit_application,
            Qt::QueuedConnection);
}

void CMainWindow::handle_translator()
{
    if (!m_texts || !m_serverMenu)
        return;
    m_serverMenu->setTitle(m_texts->Server);
    m_actExitServer->setText(m_texts->ExitServer);
    m_actQuit->setText(m_texts->Exit);
    m_helpMenu->setTitle(m_texts->Help);
    m_actAbout->setText(m_texts->About);
    m_actMachineCode->setText(m_texts->MachineCode);
    m_actCheckUpdate->setText(m_texts->CheckUpdate);
}

QWidget* CMainWindow::handle_dialogReference() const
{
    if (isVisible() || !m_login)
        return const_cast<CMainWindow*>(this);
    return m_login;
}

void CMainWindow::handle_placeDialog(QWidget* dialog) const
{
    dialog->move(DialogPosition(handle_dialogReference()->geometry(), dialog->size()));
}

void CMainWindow::slot_aboutUI()
{
    CAboutUI dialog(nullptr);
    handle_placeDialog(&dialog);
    RunDialog(&dialog);
}

void CMainWindow::slot_machineCode()
{
    CMachineCodeUI dialog(nullptr);
    handle_placeDialog(&dialog);
    RunDialog(&dialog);
}

void CMainWindow::slot_checkupdate(bool checkType)
{
    if (!m_updateWorker)
        m_updateWorker.reset(new CThread);
    if (!m_updateDialog)
        m_updateDialog.reset(new CCheckUpdateUI(checkType, nullptr));
    // Placed now, shown when the answer asks for it.
    handle_placeDialog(m_updateDialog.get());
    m_updateWorker->handle_setDialog(m_updateDialog.get());
    emit m_updateWorker->sig_StartCheck();
}
