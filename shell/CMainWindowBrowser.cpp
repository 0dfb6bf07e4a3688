// The embedded browser: creating and dropping it, the login page load and
// its result, and the developer-tools view.
#include "shell/CMainWindow.h"

#include "core/halvo_core.h"
#include "shell/CLoginUI.h"
#include "shell/CText.h"
#include "shell/CWebEnginePage.h"
#include "shell/CWebEngineView.h"

#include <QDebug>
#include <QKeyEvent>
#include <QSplitter>
#include <QUrl>
#include <QUrlQuery>
#include <QWebEngineProfile>

#include <cstdio>

namespace {

const char kDevToolsSetting[] = "VELBROOK_DEVTOOLS";
// The tools' port; another program holding 9223 need not keep them away.
const char kDevToolsPortSetting[] = "VELBROOK_DEVTOOLS_PORT";
const int kDefaultDevToolsPort = 9223;
// More query items for the login page (e.g. "user=u2&apiPort=8888"): lets
// side-by-side clients tell a development page which local API and user
// are theirs. Appended after the uuid; it can name no other place.
const char kPageQuerySetting[] = "VELBROOK_PAGE_QUERY";

QUrl LoginPageUrl(const QString& serverUrl, const QString& uuid)
{
    // Joined as text: a URL ending in "/" keeps its slash.
    QUrl url(serverUrl + QStringLiteral("/app/login?uuid=") + uuid);
    const QUrlQuery extra(QString::fromUtf8(qgetenv(kPageQuerySetting)));
    if (extra.isEmpty())
        return url;
    QUrlQuery query(url);
    for (const auto& item : extra.queryItems()) {
        if (!item.first.isEmpty() && item.first != QLatin1String("uuid"))
            query.addQueryItem(item.first, item.second);
    }
    url.setQuery(query);
    return url;
}

int DevToolsPort()
{
    bool ok = false;
    const int port = qEnvironmentVariableIntValue(kDevToolsPortSetting, &ok);
    return ok && port > 0 && port <= 65535 ? port : kDefaultDevToolsPort;
}

}  // namespace

void CMainWindow::handle_createWebEngine()
{
    m_browser = new CWebEngineView(this);
    auto* page = new CWebEnginePage(QWebEngineProfile::defaultProfile(), nullptr);
    m_browser->setPage(page);
    m_browser->handle_createPopMenu();
    m_splitter->insertWidget(0, m_browser);
    connect(page, SIGNAL(loadFinished(bool)), this, SLOT(Slot_LoadUrlFinish(bool)));
}

void CMainWindow::handle_destroyWebEngine()
{
    if (!m_browser)
        return;
    // The page has no parent and goes before its view.
    QWebEnginePage* page = m_browser->page();
    disconnect(page, SIGNAL(loadFinished(bool)), this, SLOT(Slot_LoadUrlFinish(bool)));
    delete page;
    delete m_browser;
    m_browser = nullptr;
}

void CMainWindow::handle_createBrowserDebuggerUI()
{
    // Off unless the setting is on; then the engine serves its tools on the
    // loopback address only.
    if (qgetenv(kDevToolsSetting) != "1" || m_debugger)
        return;
    m_devToolsPort = DevToolsPort();
    qputenv("QTWEBENGINE_REMOTE_DEBUGGING",
            QByteArrayLiteral("127.0.0.1:") + QByteArray::number(m_devToolsPort));
    m_debugger = new QWebEngineView;
    // Its page starts the engine, and with it the tools' server.
    m_debugger->page();
    m_splitter->addWidget(m_debugger);
    m_debugger->hide();
}

void CMainWindow::keyPressEvent(QKeyEvent* e)
{
    if (e->key() == Qt::Key_F5 && m_debugger) {
        m_debugger->load(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_devToolsPort)));
        m_debugger->setVisible(!m_debugger->isVisible());
        // The splitter lays its views out itself: the tools get one third of
        // the window's height through its sizes, the page the rest.
        if (m_debugger->isVisible()) {
            const int tools = height() / 3;
            const int rest = m_splitter->height() - m_splitter->handleWidth() - tools;
            QList<int> sizes;
            for (int i = 0; i < m_splitter->count(); ++i)
                sizes << (m_splitter->widget(i) == m_debugger ? tools : qMax(rest, 0));
            m_splitter->setSizes(sizes);
        }
    }
    QMainWindow::keyPressEvent(e);
}

void CMainWindow::handle_load(QString sName, QString sUrl, bool isLogin)
{
    qDebug() << "handle_load" << sName << sUrl << (isLogin ? "true" : "false");
    if (m_login)
        m_login->handle_setControlState(false);
    if (sName.isEmpty() || sUrl.isEmpty() || !QUrl(sUrl, QUrl::TolerantMode).isValid()) {
        if (m_login)
            m_login->handle_setControlState(true);
        return;
    }
    if (!sUrl.startsWith(QLatin1String("https://"), Qt::CaseInsensitive) &&
        !sUrl.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)) {
        if (m_login) {
            m_login->handle_setControlState(true);
            m_login->handle_set_login_state(m_texts ? m_texts->ConnectFailed : QString());
        }
        return;
    }
    m_loginPending = true;
    if (m_login)
        m_login->handle_set_login_state(QStringLiteral("loading..."));
    setCurrentServer(sName, sUrl);
    if (!m_browser)
        handle_createWebEngine();
    const QString uuid = m_core ? m_core->Get_Deviceuuid() : QString();
    m_browser->page()->setUrl(LoginPageUrl(sUrl, uuid));
}

void CMainWindow::Slot_LoadUrlFinish(bool isSuccess)
{
    qDebug() << "Slot_LoadUrlFinish";
    if (!m_browser)
        return;
    if (m_loginPending) {
        std::printf("Slot_LoadUrlFinish %d\n", isSuccess ? 1 : 0);
        std::fflush(stdout);
        m_loginPending = false;
        const QString failed = m_texts ? m_texts->ConnectFailed : QString();
        if (!isSuccess) {
            if (m_login)
                m_login->handle_set_login_state(failed);
        } else {
            const QString title = m_browser->page()->title();
            qDebug() << "1" << title;
            if (title.contains(QLatin1String("halvo-enterprise")) ||
                title.contains(QLatin1String("Velbrook"))) {
                qDebug() << "2";
                if (m_browser->url().toString() != QLatin1String("about:blank"))
                    handle_alreay_login();
                else if (m_login)
                    m_login->handle_set_login_state(QStringLiteral("about:blank"));
            } else if (m_login) {
                m_login->handle_set_login_state(failed);
            }
        }
    }
    if (m_login)
        m_login->handle_setControlState(true);
}
