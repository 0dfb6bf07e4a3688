#include "event_loop.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

bool ExitsTheEventLoop(const std::function<void()>& start, int ms)
{
    bool timedOut = false;
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, [&timedOut] {
        timedOut = true;
        QCoreApplication::quit();
    });
    bound.start(ms);
    QTimer::singleShot(0, QCoreApplication::instance(), start);
    QCoreApplication::exec();
    return !timedOut;
}

bool ApplicationIsQuitting()
{
    // An event loop refuses to start (answering -1) while a quit is pending.
    QEventLoop probe;
    QTimer::singleShot(0, &probe, [&probe] { probe.exit(0); });
    return probe.exec() == -1;
}

void RecoverFromQuit()
{
    // exec() clears the pending quit when it starts and when it ends.
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();
}
