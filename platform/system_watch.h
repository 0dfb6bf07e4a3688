// SystemWatch: keeps track of the folder the user is looking at, so that
// items dragged onto the web page can be found again by name. On this
// platform the folder comes from a provider (the core's reads the client's
// preferences) and defaults to the Desktop folder.
#ifndef VELBROOK_PLATFORM_SYSTEM_WATCH_H
#define VELBROOK_PLATFORM_SYSTEM_WATCH_H

#include <QObject>
#include <QString>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// The Desktop folder of the user.
QString DesktopFolder();

class SystemWatch : public QObject {
    Q_OBJECT

public:
    // Starts the watch thread, which queries once per interval for the
    // whole life of the object (and returns at once while not updating).
    explicit SystemWatch(QObject* parent = nullptr, int intervalMs = 1000);
    ~SystemWatch() override;

    // Queries run only while updating is on (an active session).
    void StartUpdate();
    void StopUpdate();
    bool IsNeedUpdate();

    QString FrontFinderPath();
    void SetFrontFinderPath(const QString& path);

    // Where one query reads the front folder; null: the Desktop folder. A
    // provider answers a path, or an empty or relative text when it has
    // none (the Desktop folder then).
    using FrontFolderProvider = std::function<QString()>;
    void SetProvider(FrontFolderProvider provider);

    // Number of queries made so far (for tests and diagnostics).
    int QueryCount();

public slots:
    // One query (runs on the watch thread).
    void onSystemMousePressed();

private:
    void Run(int intervalMs);

    std::mutex m_runMutex;
    std::condition_variable m_runCond;
    bool m_stop = false;
    std::thread m_thread;
    std::mutex m_updateMutex;
    bool m_update = false;
    FrontFolderProvider m_provider;
    int m_queries = 0;
    std::mutex m_pathMutex;
    QString m_frontPath;
};

#endif
