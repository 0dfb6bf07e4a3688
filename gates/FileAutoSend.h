// The sender of the transfer gates: a thread that sleeps until the
// registry asks for a package, then runs packaging passes, pausing after
// each one. One per session; it lives on the gate thread (its slots run
// there), its passes run on its own thread.
#pragma once

#include <QThread>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "AutoSendPass.h"

class AutoSendCoreLink;
class DataManager;

struct AutoSendTiming {
    // After every pass, whatever its result; while a package waits for its
    // task, doubled for each failed creation after the first (2, 4, 8, 16 s).
    int sendPauseMs = 2000;
    int orphanAttempts = 10;  // file-list queries of one package before it is given up
    int taskAttempts = 5;     // task creations of one package before its entries wait for the next session
};

class FileAutoSend : public QThread {
    Q_OBJECT

public:
    // The core is the registry's.
    explicit FileAutoSend(DataManager* manager, QObject* parent = nullptr);
    FileAutoSend(DataManager* manager, std::shared_ptr<AutoSendCoreLink> core, AutoSendTiming timing,
                 QObject* parent = nullptr);
    // pass replaces the packaging pass (tests script it).
    FileAutoSend(DataManager* manager, std::unique_ptr<AutoSendPass> pass, AutoSendTiming timing,
                 QObject* parent = nullptr);
    // Stops and joins the thread; a pass in progress is finished first.
    ~FileAutoSend() override;

    // -1 when already running, else starts the thread: 0.
    int StartThread();
    bool IsRunning();
    // Asks the loop to end; it does after the current pass.
    void StopThread();
    // Joins a thread that was asked to stop; returns at once otherwise.
    void Wait();

    // One pass on the calling thread (see AutoSendPass::Run).
    int AutoSendLiveFiles();

private slots:
    void onAutoSendFirstPackage();
    void onAutoSendNextPackage();

protected:
    void run() override;

private:
    void Connect();
    // Caller holds m_mutex.
    void WakeLocked();

    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_running = false;  // set before start(), never by run()
    bool m_inFlight = false;
    bool m_wake = false;
    // A first-package request that came while in flight, after the current
    // pass had begun: that pass may have missed its entries.
    bool m_firstWhileBusy = false;

    DataManager* m_manager;
    std::unique_ptr<AutoSendPass> m_pass;
    AutoSendTiming m_timing;
};
