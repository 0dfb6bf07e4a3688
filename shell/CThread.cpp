/*
 * Runs the update check off the GUI thread: the object lives on the QThread it owns, so
 * slot_Checkupdate runs in that thread's event loop.
 */
#include "shell/CThread.h"

#include "shell/CCheckUpdateUI.h"

#include <QThread>

CThread::CThread() : QObject(nullptr), m_thread(new QThread)
{
    m_thread->setObjectName(QStringLiteral("update check"));
    moveToThread(m_thread);
    m_thread->start(QThread::InheritPriority);
    // Emitted on the GUI thread, run queued on the worker.
    connect(this, SIGNAL(sig_StartCheck()), this, SLOT(slot_Checkupdate()));
}

CThread::~CThread()
{
    m_thread->quit();
    // quit() takes effect only after a running check returns; this waits that long.
    m_thread->wait();
    delete m_thread;
}

void CThread::handle_setDialog(CCheckUpdateUI* dialog)
{
    dialog->handle_useThread(m_thread);
    m_dialog = dialog;
}

void CThread::slot_Checkupdate()
{
    if (CCheckUpdateUI* dialog = m_dialog)
        dialog->handle_checkupdate();
}
