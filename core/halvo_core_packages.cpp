// HalvoCore: package creation from local files and folders, and from the
// waiting items of a transfer gate.
#include "core/halvo_core.h"

#include "core/io_callbacks.h"
#include "core/package_builder.h"
#include "core/session_support.h"
#include "core/base/trace_log.h"
#include "dispatch/HalvoDao.h"

#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>

namespace {

// Builds a package from local files, folders or portal items and hands it to the library. The
// public methods only pick a PackageKind; BuildPackage copies the settings, lets PackageBuilder
// collect the content, then submits it and records its small-file members. The session is checked
// at the start and again before the submission, because the parts lock is not held while the
// builder works and the session can end meanwhile. Members go first to the task store and then to
// the shared small-file context.
QString FolderPackagePath(const QString& prefix, const QString& folder)
{
    // fileName is empty for a path ending in a slash, so cleanPath drops the slash first. /a/docs/
    // gives /docs/ with an empty prefix and x/docs/ with the prefix x.
    const QString name = QFileInfo(QDir::cleanPath(folder)).fileName();
    return prefix + QLatin1Char('/') + name + QLatin1Char('/');
}

}  // namespace

int HalvoCore::BuildPackage(PackageKind kind, const QString& projectId, const QString& title,
                            const QString& notes, const QList<QString>& receiverIds,
                            const QList<QString>& fileNames, const QList<QString>& folderNames,
                            const QList<PortalFile*>& portalFiles,
                            const QList<PortalFile*>& portalFolders, int recurse, QString& pkgId)
{
    {
        SessionPartsUse use(SessionParts());
        const int guard = SessionGuard();
        if (guard != 0)
            return guard;
    }
    // The kind splits into three answers: PortalV3 is portal and v3, V3 is merging and v3, General
    // is merging only, Portal is portal only, and GeneralNoMerge is none of them.
    const bool portal = kind == PackageKind::PortalV3 || kind == PackageKind::Portal;
    const bool merging = kind == PackageKind::V3 || kind == PackageKind::General;
    const bool v3 = kind == PackageKind::V3 || kind == PackageKind::PortalV3;
    PackageSettings settings;
    {
        // Copied once, so a setting changed while the builder runs cannot give one package mixed
        // values, and the mutex is not held during file work.
        std::lock_guard<std::mutex> locker(m_settingsMutex);
        settings.encryptionType = EncryptionType;
        settings.mtuSize = MtuSize;
        settings.treatSmallFileType = merging ? TreatSmallFileType : 0;
        settings.digestMethod = DigestMethod;
        settings.smallFileUnit = SmallFileUnit;
        settings.mergeFileUnit = MergeFileUnit;
        settings.tempDir = m_userTempDir;
    }

    // A container key must not be one the session already serves.
    const auto keyTaken = [this](const std::string& key) {
        // Takes the parts lock anew for each question, since the context may be freed between two
        // calls. With no context, no key counts as taken.
        SessionPartsUse use(SessionParts());
        SmallFileContext* context = m_smallFileContext;
        if (context == nullptr)
            return false;
        const QString k = QString::fromStdString(key);
        QMutexLocker locker(&context->mutex);
        for (const SFile* f : context->files) {
            if (f->combination_fname == k)
                return true;
        }
        return false;
    };
    PackageBuilder builder(settings, v3, keyTaken);
    int r = 0;
    if (portal) {
        // A copy, as the argument is const; the loop below walks the list as AddPortalFiles leaves
        // it. Null entries are skipped, and the first failing folder ends the loop.
        QList<PortalFile*> folders = portalFolders;
        r = builder.AddPortalFiles(portalFiles, folders);
        for (int i = 0; r == 0 && i < folders.size(); ++i) {
            if (folders[i] != nullptr)
                r = builder.AddFolder(folders[i]->absPath,
                                      FolderPackagePath(folders[i]->relativeDir, folders[i]->absPath),
                                      recurse, false);
        }
    } else {
        QStringList folders(folderNames);
        r = builder.AddNamedFiles(QStringList(fileNames), folders, merging);
        for (int i = 0; r == 0 && i < folders.size(); ++i)
            r = builder.AddFolder(folders[i], FolderPackagePath(QString(), folders[i]), recurse,
                                  merging);
    }
    if (r == 0)
        r = builder.Finish();
    if (r != 0)
        return r;

    PackageContent& content = builder.content();
    if (v3)
        TraceDebug(QStringLiteral("[") +
                   (portal ? QStringLiteral("CreatePackagePortalV3") : QStringLiteral("CreatePackageV3")) +
                   QStringLiteral("] fileNumVirtual: 0, fileNumTotal: ") +
                   QString::number(content.fileNumTotal) + QStringLiteral(", dirNumTotal: 0, dirNumEmpty: ") +
                   QString::number(content.dirNumEmpty));

    // Held from here to the end, so a close has to wait and cannot free m_dao or the context
    // between the submission and Append.
    SessionPartsUse use(SessionParts());
    const int guard = SessionGuard();
    if (guard != 0)
        return guard;
    r = SubmitPackage(m_handle, v3, projectId, title, notes, QStringList(receiverIds), content, pkgId);
    // A package without members has nothing to record, and a refused submission leaves the store
    // and the context as they were.
    if (r != 0 || content.members.empty())
        return r;
    QList<SFile*> members;
    for (const auto& m : content.members)
        members.append(m.get());
    // On a failed write the members still belong to content, so they are not leaked and do not
    // reach the context.
    if (!m_dao->InsertSmallFile(&members))
        return kCoreStoreWriteFailed;
    // Ownership is given up only after the store has accepted the members. Without the release,
    // content would delete objects that the context goes on using.
    for (auto& m : content.members)
        m.release();
    m_smallFileContext->Append(members);
    return kCoreOk;
}

int HalvoCore::CreatePackageV3(const QString& projectId, const QString& title, const QString& notes,
                               const QList<QString>& receiverIds, const QList<QString>& fileNames,
                               const QList<QString>& folderNames, int recurse, QString& pkgId)
{
    return BuildPackage(PackageKind::V3, projectId, title, notes, receiverIds, fileNames,
                        folderNames, {}, {}, recurse, pkgId);
}

int HalvoCore::CreatePackage(const QString& projectId, const QString& title, const QString& notes,
                             const QList<QString>& receiverIds, const QList<QString>& fileNames,
                             const QList<QString>& folderNames, int recurse, QString& pkgId)
{
    return BuildPackage(PackageKind::General, projectId, title, notes, receiverIds, fileNames,
                        folderNames, {}, {}, recurse, pkgId);
}

// The kind with neither merging nor portal items: treatSmallFileType is sent as 0, whatever the
// TreatSmallFileType setting says.
int HalvoCore::CreatePackageTreatSmallFileGeneral(const QString& projectId, const QString& title,
                                                  const QString& notes,
                                                  const QList<QString>& receiverIds,
                                                  const QList<QString>& fileNames,
                                                  const QList<QString>& folderNames, int recurse,
                                                  QString& pkgId)
{
    return BuildPackage(PackageKind::GeneralNoMerge, projectId, title, notes, receiverIds,
                        fileNames, folderNames, {}, {}, recurse, pkgId);
}

// The name lists are empty because the portal branch does not read them; each folder brings its
// package prefix in relativeDir.
int HalvoCore::CreatePackagePortalV3(const QString& projectId, const QString& title,
                                     const QString& notes, const QList<QString>& receiverIds,
                                     const QList<PortalFile*>& files,
                                     const QList<PortalFile*>& folders, int recurse, QString& pkgId)
{
    return BuildPackage(PackageKind::PortalV3, projectId, title, notes, receiverIds, {}, {}, files,
                        folders, recurse, pkgId);
}

int HalvoCore::CreatePackagePortal(const QString& projectId, const QString& title,
                                   const QString& notes, const QList<QString>& receiverIds,
                                   const QList<PortalFile*>& files,
                                   const QList<PortalFile*>& folders, int recurse, QString& pkgId)
{
    return BuildPackage(PackageKind::Portal, projectId, title, notes, receiverIds, {}, {}, files,
                        folders, recurse, pkgId);
}
