// What automatic packaging asks of the transfer core: a package made from
// a gate's waiting entries, the server's records of its files, and the
// upload task of a gate package. HalvoCoreSendLink forwards to HalvoCore;
// tests put scripted answers in its place.
#pragma once

#include <QList>
#include <QString>

#include <vector>

#include "core/portal_file.h"
#include "dispatch/DispatchRecords.h"
#include "halvokit/halvokit.h"

class AutoSendCoreLink {
public:
    virtual ~AutoSendCoreLink() = default;

    // 0 with pkgId set; else the core's code and pkgId unchanged.
    virtual int CreatePackagePortalV3(const QString& projectId, const QString& title, const QString& notes,
                                      const QList<QString>& receiverIds, const QList<PortalFile*>& files,
                                      const QList<PortalFile*>& folders, QString& pkgId) = 0;
    // Appends the records of every file of the package.
    virtual int GetUploadPackageFiles(const QString& pkgId, std::vector<FileStat_t>& files) = 0;
    // 0 may come without a task (the server's file list was incomplete).
    virtual int CreateUploadTask(const QString& tgPath, const QString& pkgId, int start, RealTimeTask& task) = 0;
};
