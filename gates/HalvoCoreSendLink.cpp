/*
 * Passes the three sending calls of automatic packaging on to the core with their arguments as
 * they came, adding only a fixed walk mode when a package is made. The core pointer is tested in
 * each call, so a link built without a core answers kCoreNoSession and leaves the output
 * parameters as the caller set them.
 */
#include "HalvoCoreSendLink.h"

#include "core/halvo_core.h"

int HalvoCoreSendLink::CreatePackagePortalV3(const QString& projectId, const QString& title, const QString& notes,
                                             const QList<QString>& receiverIds, const QList<PortalFile*>& files,
                                             const QList<PortalFile*>& folders, QString& pkgId)
{
    // Walk mode 0: a folder entry is an empty folder, nothing below it.
    return m_core == nullptr ? kCoreNoSession
                             : m_core->CreatePackagePortalV3(projectId, title, notes, receiverIds, files, folders, 0,
                                                             pkgId);
}

int HalvoCoreSendLink::GetUploadPackageFiles(const QString& pkgId, std::vector<FileStat_t>& files)
{
    return m_core == nullptr ? kCoreNoSession : m_core->GetUploadPackageFiles(pkgId, files);
}

int HalvoCoreSendLink::CreateUploadTask(const QString& tgPath, const QString& pkgId, int start, RealTimeTask& task)
{
    return m_core == nullptr ? kCoreNoSession : m_core->CreateUploadTask(tgPath, pkgId, start, task);
}
