// A live transfer session for core tests: the development server and the
// transfer library stand-in over one temporary server store, and
// HalvoCore objects activated for users of that server.
#pragma once

#include "compare_trees.h"
#include "core/halvo_core.h"
#include "devserver/dev_server.h"
#include "test_dirs.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// Pumps the GUI thread's events until done() holds or timeoutMs passed.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 120000);

class LiveServer {
public:
    LiveServer();
    ~LiveServer();
    bool ok() const { return m_ok; }
    int port() const { return m_server.port(); }
    velbrook::devserver::DevServer& server() { return m_server; }
    QString root() const { return m_root.path(); }

private:
    TestDir m_root;
    velbrook::devserver::DevServer m_server;
    QByteArray m_oldStore;
    bool m_ok = false;
};

// One user's HalvoCore, activated against the live server.
class LiveUser {
public:
    LiveUser(LiveServer& server, const QString& userId, const QString& account);
    ~LiveUser();
    HalvoCore& core() { return *m_core; }
    int activation() const { return m_activation; }
    const QString& userId() const { return m_userId; }
    QString downloadDir() const { return m_downloads.path(); }

    // Every task event seen, oldest first, as "event:taskId": the core's
    // own (event_task) and those the keep-alive hands out (the schedulers').
    // Each call makes one keep-alive.
    QStringList taskEvents();
    // Package events the keep-alive handed out, as "event:pkgId".
    QStringList packageEvents() const { return m_packageEvents; }

private:
    QString m_userId;
    TestDir m_downloads;
    std::unique_ptr<HalvoCore> m_core;
    int m_activation = -1;
    QStringList m_events;
    QStringList m_packageEvents;
};
