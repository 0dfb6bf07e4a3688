// The main window's construction, the filling of the login window, the
// language switch and the commands recorded for parts not built yet.
#include "shell/CMainWindow.h"

#include "platform/browser_active.h"
#include "resource/resource_init.h"
#include "shell/CCheckUpdateUI.h"
#include "shell/CLoginUI.h"
#include "shell/CMiniTray.h"
#include "shell/CText.h"
#include "shell/CWebEngineView.h"
#include "shell/CThread.h"

#include <QApplication>
#include <QCheckBox>
#include <QDebug>
#include <QMenuBar>
#include <QSplitter>
#include <QTranslator>

CMainWindow::CMainWindow(QWidget* parent)
    : QMainWindow(parent),
      m_qtTranslator(new QTranslator),
      m_appTranslator(new QTranslator)
{
    InitVelbrookResources();
    QCoreApplication::installTranslator(m_qtTranslator.get());
    QCoreApplication::installTranslator(m_appTranslator.get());

    // The one menu bar of the program; from here on it is only handed
    // between the two windows, never asked of a window again (asking would
    // make that window a second bar, and handing ours over would delete it).
    m_menuBar = menuBar();
    setWindowTitle(QStringLiteral("Velbrook Client"));

    handle_readServerXML();
    handle_readConfigINI();

    handle_createTray();

    resize(800, 600);
    // Activation and the platform's quit arrive as application events.
    if (QCoreApplication::instance())
        QCoreApplication::instance()->installEventFilter(this);
    connect(this, SIGNAL(sig_return()), this, SLOT(slot_return()));
    // Emitted on a local API thread, so delivered queued.
    connect(this, SIGNAL(sig_browserActive()), this, SLOT(slot_browserActive()));
    connect(this, &CMainWindow::sig_serversSaved, this, &CMainWindow::handle_handServersToHttpd);
}

CMainWindow::~CMainWindow()
{
    qDebug() << "~CMainWindow";
    if (m_core)
        SetBrowserActiveTarget(nullptr);
}

void CMainWindow::handle_setLoginUI(CLoginUI* login)
{
    m_login = login;
}

void CMainWindow::handle_createMainWindow()
{
    handle_createMenu();

    m_splitter = new QSplitter(Qt::Vertical, this);
    setCentralWidget(m_splitter);

    handle_createBrowserDebuggerUI();

    if (!m_login)
        return;
    for (const ServerEntry& e : m_servers) {
        m_login->handle_addServer(e.name, e.url);
        if (e.isDefault) {
            m_login->defaultBox()->setChecked(true);
            m_login->slot_comboBoxNameChanged(ServerText(e.name, e.url));
        }
    }
    if (!m_login->defaultBox()->isChecked() && !m_servers.isEmpty())
        m_login->slot_comboBoxNameChanged(ServerText(m_servers.last().name, m_servers.last().url));
}

void CMainWindow::slot_switch_language(int)
{
    // Only English is applied, whatever was asked.
    qDebug() << "slot_switch_language" << 0;
    m_language = 0;
    handle_saveConfigINI();

    m_qtTranslationFile = QStringLiteral(":/resource/translator/qtranslatorEN.qm");
    m_appTranslationFile = QStringLiteral(":/resource/translator/HalvoEnterpriseEN.qm");
    if (m_browser)
        m_browser->page()->runJavaScript(QStringLiteral("changeLang('%1')").arg(QStringLiteral("en")));
    if (!m_qtTranslator->load(m_qtTranslationFile))
        qDebug() << "slot_switch_language: cannot load" << m_qtTranslationFile;
    if (!m_appTranslator->load(m_appTranslationFile))
        qDebug() << "slot_switch_language: cannot load" << m_appTranslationFile;

    m_texts.reset();
    m_texts.reset(new CText);

    handle_translator();
    if (m_browser)
        m_browser->handle_translator();
    if (m_login)
        m_login->handle_translator();
    if (m_tray)
        m_tray->handle_translator();
}

QString CMainWindow::handle_getVersion()
{
    return QStringLiteral("3.0.0 Build 26");
}
