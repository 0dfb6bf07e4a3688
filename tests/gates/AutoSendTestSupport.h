// Automatic packaging under test: a scripted transfer core that records
// what it was asked and answers as told, and a gate registry over real
// gate folders in a temporary folder.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "AutoSendCoreLink.h"
#include "DataManager.h"
#include "GateRecords.h"

class ScriptedCore : public AutoSendCoreLink {
public:
    struct Package {
        QString id;
        QString title;
        QString projectId;
        QString notes;
        QStringList receivers;
        QList<PortalFile> files;
        QList<PortalFile> folders;
    };

    int CreatePackagePortalV3(const QString& projectId, const QString& title, const QString& notes,
                              const QList<QString>& receiverIds, const QList<PortalFile*>& files,
                              const QList<PortalFile*>& folders, QString& pkgId) override;
    int GetUploadPackageFiles(const QString& pkgId, std::vector<FileStat_t>& files) override;
    int CreateUploadTask(const QString& tgPath, const QString& pkgId, int start, RealTimeTask& task) override;

    // Codes of the next calls, oldest first; 0 once used up. A task code
    // of kNoTask answers 0 without a task.
    static constexpr int kNoTask = -1000;
    void FailPackages(std::initializer_list<int> codes);
    void FailFileLists(std::initializer_list<int> codes);
    void FailTasks(std::initializer_list<int> codes);

    // Task creation takes this long (the core's server retries).
    std::atomic<int> taskDelayMs{0};
    // Runs on the caller's thread as a task creation begins, before its
    // code is taken.
    using TaskHook = std::function<void(const QString& tgPath, const QString& pkgId)>;
    void SetTaskHook(TaskHook hook);

    std::vector<Package> Packages() const;
    // Entries of every package, in package order, as paths.
    QStringList PackagedPaths() const;
    QStringList FileListCalls() const;  // package ids asked for
    QStringList TaskCalls() const;      // "tgPath|pkgId|start"

private:
    static int Pop(std::deque<int>& codes);
    mutable std::mutex m_mutex;
    std::vector<Package> m_packages;
    std::deque<int> m_packageCodes, m_fileCodes, m_taskCodes;
    TaskHook m_taskHook;
    QStringList m_fileListCalls, m_taskCalls;
};

// A registry with gates in a temporary folder.
class GateSetup {
public:
    GateSetup();
    ~GateSetup();
    DataManager& dm() { return *m_dm; }
    QString root() const { return m_tmp.path(); }

    // A started gate named name with the given pkgSize; its folder and .tg.
    QString AddGate(const QString& name, quint64 pkgSize = 524288000ULL);
    // Lists the gate as change detection does and adds what is new.
    void Detect(const QString& tgPath);
    QStringList Waiting(const QString& tgPath);          // waiting paths, relative to the gate
    QList<TGFile*> Rows(const QString& tgPath);          // every row; caller frees
    QString GateLog(const QString& tgPath) const;        // today's gate log

private:
    QTemporaryDir m_tmp;
    std::unique_ptr<DataManager> m_dm;
};

// A file of size bytes that takes no disk space.
void MakeSparseFile(const QString& path, qint64 size);
