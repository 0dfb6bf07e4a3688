#include "shell/CApplication.h"

#include "shell/ShellGlobals.h"

#include <QFileOpenEvent>

CApplication::CApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool CApplication::event(QEvent* e)
{
    if (e->type() == QEvent::FileOpen) {
        auto* open = static_cast<QFileOpenEvent*>(e);
        g_isBrowseStartup = true;
        const QString file = open->file();
        emit sig_browserStartup(file.isEmpty() ? open->url().toString() : file);
    }
    return QApplication::event(e);
}
