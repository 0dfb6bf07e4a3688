// The scheduler's view of HalvoCore: forwards to the core's retry
// counters, sub-folder settings, account name and speed samples.
#pragma once

#include <functional>

#include "dispatch/DispatchCoreLink.h"

class HalvoCore;

class HalvoCoreLink : public DispatchCoreLink {
public:
    // accountName gives the session's account name (the core's current
    // user name); it is a separate function until the core offers it.
    HalvoCoreLink(HalvoCore* core, std::function<QString()> accountName);

    int GetFileAbnormalNum(const QString& fileId) override;
    void NewAbnormalFile(const QString& fileId) override;
    void RemoveAbnormalFile(const QString& fileId) override;
    bool GetSubDirAccount() override;
    bool GetSubDirWorkspace() override;
    bool GetSubDirSender() override;
    QString GetCurrentUserName() override;
    void AddSpeedSample(const QString& taskId, int sample) override;

private:
    HalvoCore* m_core;
    std::function<QString()> m_accountName;
};
