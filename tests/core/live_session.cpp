#include "live_session.h"

#include "core/build_identity.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <map>

bool WaitFor(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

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
    server.server().addUser(userId.toStdString(), account.toStdString(), token.toStdString());
    m_core = std::make_unique<HalvoCore>(QString::fromLatin1(BuildAppKey()), 1);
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
    m_core->CloseActiveApp(0);
    m_core.reset();
}

QStringList LiveUser::taskEvents()
{
    QList<PackageEvent> packages;
    QList<TaskEvent> tasks;
    QList<RealTimeTask> running;
    if (m_core->KeepAlive(packages, tasks, running) == 0) {
        for (const PackageEvent& p : packages)
            m_packageEvents << QString::number(p.event) + QLatin1Char(':') + p.pkgID;
        for (const TaskEvent& t : tasks)
            m_events << QString::number(t.event) + QLatin1Char(':') + t.taskID;
    }
    return m_events;
}

namespace {

std::map<QString, QString> TreeOf(const QString& root)
{
    std::map<QString, QString> out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        out[path.mid(root.size())] = info.isDir() ? QStringLiteral("<dir>") : path;
    }
    return out;
}

bool SameBytes(const QString& a, const QString& b)
{
    QFile fa(a), fb(b);
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly) || fa.size() != fb.size())
        return false;
    while (!fa.atEnd()) {
        if (fa.read(1 << 20) != fb.read(1 << 20))
            return false;
    }
    return true;
}

}  // namespace

QString CompareTrees(const QString& expected, const QString& actual)
{
    const auto want = TreeOf(expected);
    const auto got = TreeOf(actual);
    QStringList problems;
    for (const auto& [rel, path] : want) {
        auto it = got.find(rel);
        if (it == got.end())
            problems << "missing " + rel;
        else if ((path == "<dir>") != (it->second == "<dir>"))
            problems << "kind differs " + rel;
        else if (path != "<dir>" && !SameBytes(path, it->second))
            problems << "content differs " + rel;
    }
    for (const auto& [rel, path] : got) {
        if (want.count(rel) == 0)
            problems << "extra " + rel;
    }
    if (problems.size() > 10)
        problems = problems.mid(0, 10) << QStringLiteral("...");
    return problems.join(QStringLiteral("; "));
}
