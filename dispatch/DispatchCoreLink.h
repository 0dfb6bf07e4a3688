// What a scheduler asks of the transfer core: retry counters, download
// sub-folder settings, the account name and the speed samples. The
// network-out flag, the error classes and the trace log are the core's free
// functions and are called directly.
#pragma once

#include <QString>

class DispatchCoreLink {
public:
    virtual ~DispatchCoreLink() = default;

    virtual int GetFileAbnormalNum(const QString& fileId) = 0;
    virtual void NewAbnormalFile(const QString& fileId) = 0;
    virtual void RemoveAbnormalFile(const QString& fileId) = 0;

    virtual bool GetSubDirAccount() = 0;
    virtual bool GetSubDirWorkspace() = 0;
    virtual bool GetSubDirSender() = 0;
    virtual QString GetCurrentUserName() = 0;

    // Appends one speed sample of a transferring task.
    virtual void AddSpeedSample(const QString& taskId, int sample) = 0;
};
