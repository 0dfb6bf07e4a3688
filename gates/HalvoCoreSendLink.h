// Automatic packaging's link to the one HalvoCore of the process.
#pragma once

#include "AutoSendCoreLink.h"

class HalvoCore;

class HalvoCoreSendLink : public AutoSendCoreLink {
public:
    // core may be null (a registry without a core): every call answers 1,
    // as the core does without a session.
    explicit HalvoCoreSendLink(HalvoCore* core) : m_core(core) {}

    int CreatePackagePortalV3(const QString& projectId, const QString& title, const QString& notes,
                              const QList<QString>& receiverIds, const QList<PortalFile*>& files,
                              const QList<PortalFile*>& folders, QString& pkgId) override;
    int GetUploadPackageFiles(const QString& pkgId, std::vector<FileStat_t>& files) override;
    int CreateUploadTask(const QString& tgPath, const QString& pkgId, int start, RealTimeTask& task) override;

private:
    HalvoCore* m_core;
};
