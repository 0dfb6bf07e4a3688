// A real session of the transfer library stand-in in a temporary store,
// with plain-file I/O callbacks and a notifier that hands file events to the
// schedulers the way the core's event callback does (slot released on
// every stop and finish event).
#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVector>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "halvokit/halvokit.h"

class HalvoDispatch;
class TestCoreLink;

class LibraryHarness {
public:
    explicit LibraryHarness(TestCoreLink* link);
    ~LibraryHarness();
    LibraryHarness(const LibraryHarness&) = delete;
    LibraryHarness& operator=(const LibraryHarness&) = delete;

    bool ok() const { return m_ok; }
    HLVC_HANDLE handle() const { return m_handle; }
    QString dir() const { return m_dir.path(); }

    // Schedulers that receive the file events; null stops the routing
    // (waits for a callback in progress).
    void Route(HalvoDispatch* upload, HalvoDispatch* download);

    // Until the next Route, events of the direction's transfers started from
    // now on wait for it, as the library keeps its events until a notifier
    // is registered: a scheduler starts its stored files while it is being
    // built, before it can be routed. Late events of transfers started
    // earlier are dropped as before.
    void AwaitRoute(bool upload);

    // Writes n files of size bytes and makes a package of them (the session's
    // user is its receiver); returns the file ids in entry order.
    QStringList CreatePackage(int n, int size, QString* pkgId = nullptr, const QString& projectName = QString());

    std::atomic<int> finishEvents{0};
    std::atomic<int> stopEvents{0};

    // Every file event seen, oldest first.
    struct FileEvent {
        int type;
        QString fileId;
        int error;
    };
    QVector<FileEvent> Events();

private:
    static int Notifier(void* handle, int type, void* record, void* context);
    void OnFileEvent(int type, const QString& fileId, int error);

    TestCoreLink* m_link;
    QTemporaryDir m_dir;
    HLVC_HANDLE m_handle = nullptr;
    bool m_ok = false;
    int m_packages = 0;
    std::mutex m_eventsMutex;
    QVector<FileEvent> m_events;
    std::mutex m_routeMutex;
    std::condition_variable m_routed;
    HalvoDispatch* m_up = nullptr;
    HalvoDispatch* m_down = nullptr;
    bool m_awaiting[2] = {false, false};   // upload, download
    QSet<QString> m_startedWhileAwaiting[2];
};
