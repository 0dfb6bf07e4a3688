// The main window's two files: the application INI and ServerConfig.xml.
#include "shell/CMainWindow.h"

#include "shell/AppSettingsFile.h"
#include "shell/ServerListFile.h"

#include <QDebug>

void CMainWindow::handle_readConfigINI()
{
    const AppSettings s = ReadAppSettings(AppSettingsPath());
    m_language = s.language;
    m_autoStart = s.autoStart;
    m_miniTray = s.miniTray;
}

void CMainWindow::handle_saveConfigINI()
{
    AppSettings s;
    s.language = m_language;
    s.autoStart = m_autoStart;
    s.miniTray = m_miniTray;
    if (!WriteAppSettings(AppSettingsPath(), s))
        qDebug() << "handle_saveConfigINI: cannot write" << AppSettingsPath();
}

int CMainWindow::handle_readServerXML()
{
    return ReadServerListFile(ServerListPath(), m_servers);
}

void CMainWindow::handle_saveServerXML()
{
    // A failed write keeps the old file and the list in memory as it is.
    if (!WriteServerListFile(ServerListPath(), m_servers)) {
        qDebug() << "handle_saveServerXML: cannot write" << ServerListPath();
        return;
    }
    emit sig_serversSaved();
}
