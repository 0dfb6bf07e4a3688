#include "shell/CApplication.h"

#include "shell/ShellGlobals.h"

#include <QDebug>
#include <QFileOpenEvent>

CApplication::CApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool CApplication::event(QEvent* e)
{
    if (e->type() == QEvent::FileOpen) {
        auto* open = static_cast<QFileOpenEvent*>(e);
        g_isBrowseStartup = true;
        const QString file = open->file();
        // The scheme only: a launch URL may carry what the page passes on.
        qDebug() << "FileOpen" << (file.isEmpty() ? open->url().scheme() : QStringLiteral("file"));
        emit sig_browserStartup(file.isEmpty() ? open->url().toString() : file);
    }
    return QApplication::event(e);
}
