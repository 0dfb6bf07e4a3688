/*
 * Builds and tears down the shell around each test and supplies helpers for windows that appear
 * later. SetUp points the data folder at a new place, a test may then write its server file there,
 * and StartShell builds the windows that read it. TearDown undoes all this, including the globals,
 * so that SetUp can follow again in the same test.
 */
#include "shell_fixture.h"

#include "platform/menu_bar_owner.h"
#include "screenshot.h"
#include "shell/DialogSeams.h"
#include "shell/ServerListFile.h"
#include "shell/ShellGlobals.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QPixmap>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

QString ServerMarks(const ServerList& list)
{
    QStringList out;
    for (const ServerEntry& e : list)
        out << e.name + QLatin1Char('|') + e.url + QLatin1Char('|')
                   + (e.isDefault ? QLatin1Char('1') : QLatin1Char('0'));
    return out.join(QStringLiteral("; "));
}

void RecordingMainWindow::handle_load(QString sName, QString sUrl, bool isLogin)
{
    // The server becomes the current one, as a load makes it.
    setCurrentServer(sName, sUrl);
    loads.append({sName, sUrl, isLogin ? QStringLiteral("true") : QStringLiteral("false")});
}

// Returns at once, so it has to be called before the code that opens a modal window and blocks;
// the timer then fires inside that window's own event loop.
void WhenShown(std::function<QWidget*()> find, std::function<void(QWidget*)> act)
{
    auto* timer = new QTimer;
    const QDeadlineTimer deadline(30000);
    QObject::connect(timer, &QTimer::timeout, [timer, deadline, find, act] {
        QWidget* w = find();
        const bool shown = w && w->isVisible();
        if (!shown && !deadline.hasExpired())
            return;
        // Stopped before act runs, because act may itself run an event loop in which the timer
        // would fire again. The timer has no parent and so has to delete itself.
        timer->stop();
        timer->deleteLater();
        if (shown)
            act(w);
        else
            ADD_FAILURE() << "no window appeared";
    });
    // Looks every 10 ms until the window shows or the deadline passes.
    timer->start(10);
}

void WhenModal(std::function<void(QWidget*)> act)
{
    WhenShown([] { return QApplication::activeModalWidget(); }, std::move(act));
}

void ShellTest::SetUp()
{
    // One temporary folder serves all rounds; the growing number gives home1, home2 and so on
    // below it.
    ASSERT_TRUE(m_home.isValid());
    // A data home whose folders do not exist yet, as on a fresh account.
    qputenv("XDG_DATA_HOME", (m_home.path() + QStringLiteral("/home") + QString::number(++m_round)
                              + QStringLiteral("/.local/share"))
                                 .toUtf8());
}

void ShellTest::TearDown()
{
    SetRunDialogHook({});
    SetOpenUrlHook({});
    delete login;
    delete mw;
    // Cleared so that a second TearDown deletes nothing twice.
    login = nullptr;
    mw = nullptr;
    g_mw = nullptr;
    g_isBrowseStartup = false;
    // Carries out pending deleteLater calls now, so they do not reach into the next test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QString ShellTest::DataFolder() const
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

void ShellTest::WriteServerFile(const QByteArray& xml) const
{
    ASSERT_TRUE(QDir().mkpath(DataFolder()));
    QFile f(DataFolder() + QStringLiteral("/ServerConfig.xml"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(xml);
}

QByteArray ShellTest::ServerXml(const ServerList& servers)
{
    return ServerListXml(servers);
}

void ShellTest::StartShell(CMainWindow* window)
{
    // The fixture owns a window passed in as well: TearDown deletes it.
    mw = window ? window : new RecordingMainWindow;
    g_mw = mw;
    login = new CLoginUI;
    mw->handle_setLoginUI(login);
    mw->handle_createMainWindow();
    mw->slot_switch_language(0);
    GiveMenuBar(login, mw->sharedMenuBar());
    login->handle_switch_brower_model(false);
}

void ShellTest::Screenshot(QWidget* w, const QString& name)
{
    ASSERT_TRUE(SaveScreenshot(w, name)) << name.toStdString();
}

QList<QStringList> ShellTest::Loads() const
{
    // Another kind of main window keeps no records, which gives an empty list.
    auto* recording = dynamic_cast<RecordingMainWindow*>(mw);
    return recording ? recording->loads : QList<QStringList>{};
}
