/*
 * Runs a real server and signed-in clients inside the test process. LiveServer starts the server
 * on a temporary store and points the library at the same store through the environment; LiveUser
 * registers a user there, activates a core and collects its events. WaitFor keeps the event loop
 * turning while a test waits for a result.
 */
#include "live_session.h"

#include "core/base/build_identity.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

bool WaitFor(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        // The condition is checked once more at the deadline, so a result that arrived during the
        // last pause still counts.
        if (timer.elapsed() > timeoutMs)
            return done();
        // Without this, queued signals and timers of the waiting thread would not run and the
        // condition might never become true.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// m_root must be ready before m_server, whose options use its path. The old variable is saved
// before the body replaces it.
LiveServer::LiveServer()
    : m_server([this] {
          velbrook::devserver::Options o;
          o.storeRoot = m_root.path().toStdString();
          return o;
      }()),
      m_oldStore(qgetenv("HALVOKIT_STORE"))
{
    // The library's sessions find the same store through the environment.
    qputenv("HALVOKIT_STORE", m_root.path().toUtf8());
    m_ok = m_server.start();
}

LiveServer::~LiveServer()
{
    m_server.stop();
    qputenv("HALVOKIT_STORE", m_oldStore);
}

LiveUser::LiveUser(LiveServer& server, const QString& userId, const QString& account)
    : m_userId(userId)
{
    const QString token = QStringLiteral("tok-") + userId;
    // The user must be known to the server before ActiveApp presents the token.
    server.server().addUser(userId.toStdString(), account.toStdString(), token.toStdString());
    m_core = std::make_unique<HalvoCore>(QString::fromLatin1(BuildAppKey()), 1);
    // Connected before activation, so events raised during it are recorded too.
    QObject::connect(m_core.get(), &HalvoCore::event_task,
                     [this](QString taskId, int, int event, int) {
                         m_events << QString::number(event) + QLatin1Char(':') + taskId;
                     });
    m_core->SetDownloadDir(m_downloads.path());
    QString version, key;
    int running = 0;
    m_activation = m_core->ActiveApp(0, QStringLiteral("127.0.0.1"), server.port(), token, 0, 0,
                                     version, key, running);
}

LiveUser::~LiveUser()
{
    // The session is closed while the core still exists.
    m_core->CloseActiveApp(0);
    m_core.reset();
}

QStringList LiveUser::taskEvents()
{
    QList<PackageEvent> packages;
    QList<TaskEvent> tasks;
    QList<RealTimeTask> running;
    // Events come in both by signal and by this poll, and both end up in m_events as "event:task".
    // If the poll fails, the list collected so far is returned.
    if (m_core->KeepAlive(packages, tasks, running) == 0) {
        for (const PackageEvent& p : packages)
            m_packageEvents << QString::number(p.event) + QLatin1Char(':') + p.pkgID;
        for (const TaskEvent& t : tasks)
            m_events << QString::number(t.event) + QLatin1Char(':') + t.taskID;
    }
    return m_events;
}
