/*
 * Reads and writes a gate's settings as a bare sequence of fields, and decides what happens when a
 * gate is created or updated. The sequence carries no names or version, so reader and writer must
 * agree on order and width of each field. Creation refuses an existing settings file, whereas an
 * update overwrites it.
 */
#include "TGBaseFile.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QSaveFile>

#include "GateFiles.h"
#include "TGFileDao.h"
#include "platform/overlay_icons.h"

namespace {

// Reads one field into target, unless the stream is at its end or the
// field is cut short; then target keeps its value and false stops reading.
template <typename T>
bool ReadField(QDataStream& in, T& target)
{
    if (in.atEnd())
        return false;
    // Reading goes into a temporary because a failed read can leave a cleared or partial value
    // behind.
    T value{};
    in >> value;
    if (in.status() != QDataStream::Ok)
        return false;
    target = value;
    return true;
}

void ReadFields(QDataStream& in, TGBase& base)
{
    if (!ReadField(in, base.tgPath) || !ReadField(in, base.tgName) || !ReadField(in, base.createTime)
        || !ReadField(in, base.pkgSize) || !ReadField(in, base.notes) || !ReadField(in, base.projectID)
        || !ReadField(in, base.ownerID))
        return;
    qint32 receivers = 0;
    if (!ReadField(in, receivers))
        return;
    // Each name is appended as soon as it is read, so a list cut short keeps the names before the
    // cut. A count of zero or less adds none.
    for (qint32 i = 0; i < receivers; ++i) {
        QString name;
        if (!ReadField(in, name))
            return;
        base.receiverIDs.append(name);
    }
    // Read as the signed byte the writer stores, then cast back to quint8 with the same bits.
    qint8 uploaded = 0;
    if (!ReadField(in, base.fileSortType) || !ReadField(in, base.depth) || !ReadField(in, base.isShowHiddenFile)
        || !ReadField(in, uploaded))
        return;
    base.uploadedOption = static_cast<quint8>(uploaded);
}

} // namespace

bool ReadTGBaseFile(const QString& tgPath, const QString& ownerID, TGBase& base)
{
    QFile file(GateBaseFilePath(tgPath));
    if (!file.exists())
        return false;
    // A file that cannot be opened reads as an empty stream.
    if (file.open(QIODevice::ReadOnly)) {
        QDataStream in(&file);
        ReadFields(in, base);
    }
    // Compared after reading, so a field missing from the file is judged by the value base came in
    // with.
    return base.tgPath == tgPath && base.ownerID == ownerID;
}

bool WriteTGBaseFile(const QString& tgPath, const TGBase& base)
{
    QSaveFile file(GateBaseFilePath(tgPath));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QDataStream out(&file);
    // Same order as ReadFields. The casts fix the width on disk: four bytes for the count, one for
    // uploadedOption.
    out << base.tgPath << base.tgName << base.createTime << base.pkgSize << base.notes << base.projectID
        << base.ownerID << static_cast<qint32>(base.receiverIDs.size());
    for (const QString& r : base.receiverIDs)
        out << r;
    out << base.fileSortType << base.depth << base.isShowHiddenFile << static_cast<qint8>(base.uploadedOption);
    if (out.status() != QDataStream::Ok) {
        // After cancelWriting, commit drops the temporary file and the old settings file stays.
        file.cancelWriting();
        file.commit();
        return false;
    }
    return file.commit();
}

TGBaseCreateResult CreateTGBaseFile(const QString& tgPath, const TGBase& base)
{
    // Tested before anything is removed, otherwise creating a gate twice would wipe the file table
    // of the existing one.
    if (QFileInfo::exists(GateBaseFilePath(tgPath)))
        return TGBaseCreateResult::Exists;
    if (!QDir().mkpath(GateConfigDir(tgPath)))
        return TGBaseCreateResult::Failed;
    // The settings file is written last, so a failure up to here leaves none and a later attempt
    // is not answered with Exists.
    if (!TGFileDao::RemoveDatabaseFiles(GateFileDbPath(tgPath)))
        return TGBaseCreateResult::Failed;
    return WriteTGBaseFile(tgPath, base) ? TGBaseCreateResult::Created : TGBaseCreateResult::Failed;
}

quint8 StoredUploadedOption(quint8 uploadedOption, bool overlayAvailable)
{
    if (uploadedOption == TG_UPLOADED_KEEP && !overlayAvailable)
        return TG_UPLOADED_MOVE_TO_SENT;
    return uploadedOption;
}

bool UpdateTGBaseFile(const QString& tgPath, TGBase& base)
{
    // The caller's base is changed before the write and keeps the new value even when writing
    // fails.
    base.uploadedOption = StoredUploadedOption(base.uploadedOption, vbplatform::overlayIconsAvailable());
    return WriteTGBaseFile(tgPath, base);
}
