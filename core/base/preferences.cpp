/*
 * Maps preferences.ini to a SettingOptions value and writes changes back. LoadPreferences takes
 * each field from its key or, when the key is missing, from DefaultSettingOptions. Changes go the
 * other way as key and value pairs, collected by PreferencesWrite::Set and written together by
 * Commit. No settings object is kept between calls: a load or commit opens its own on
 * PreferencesPath.
 */
#include "core/base/preferences.h"

#include "core/base/private_files.h"

#include <QSettings>
#include <QStandardPaths>

QString PreferencesPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
           QStringLiteral("/preferences.ini");
}

namespace {

int ReadInt(const QSettings& s, const char* key, int def)
{
    // The default stands in for a missing key only, not for a stored value that fails to convert.
    return s.value(key, def).toInt();  // no number: 0
}

quint64 ReadU64(const QSettings& s, const char* key, quint64 def)
{
    return s.value(key, def).toULongLong();
}

bool ReadBool(const QSettings& s, const char* key, bool def)
{
    // QVariant reads the texts "", "0" and "false" as false and other text as true, so a stored
    // "no" gives true.
    return s.value(key, def).toBool();
}

}  // namespace

SettingOptions LoadPreferences()
{
    const SettingOptions d = DefaultSettingOptions();
    QSettings s(PreferencesPath(), QSettings::IniFormat);
    SettingOptions o;
    o.LogLevel = ReadInt(s, PrefKey::LogLevel, d.LogLevel);
    o.DownloadDir = s.value(PrefKey::DownloadDir, d.DownloadDir).toString();
    o.subDirAccount = ReadBool(s, PrefKey::subDirAccount, d.subDirAccount);
    o.subDirSender = ReadBool(s, PrefKey::subDirSender, d.subDirSender);
    o.subDirWorkspace = ReadBool(s, PrefKey::subDirWorkspace, d.subDirWorkspace);
    o.MaxUploadBitrate = ReadU64(s, PrefKey::MaxUploadBitrate, d.MaxUploadBitrate);
    o.MaxDownloadBitrate = ReadU64(s, PrefKey::MaxDownloadBitrate, d.MaxDownloadBitrate);
    o.SmallFileUnit = ReadU64(s, PrefKey::SmallFileUnit, d.SmallFileUnit);
    o.MergeFileUnit = ReadU64(s, PrefKey::MergeFileUnit, d.MergeFileUnit);
    o.MaxUploadConcurrentNum = ReadInt(s, PrefKey::MaxUploadConcurrentNum, d.MaxUploadConcurrentNum);
    o.MaxDownloadConcurrentNum = ReadInt(s, PrefKey::MaxDownloadConcurrentNum, d.MaxDownloadConcurrentNum);
    o.EncryptionType = ReadInt(s, PrefKey::EncryptionType, d.EncryptionType);
    o.MtuSize = ReadInt(s, PrefKey::MtuSize, d.MtuSize);
    o.TreatSmallFileType = ReadInt(s, PrefKey::TreatSmallFileType, d.TreatSmallFileType);
    o.DigestMethod = ReadInt(s, PrefKey::DigestMethod, d.DigestMethod);
    o.Q5wrBackendType = ReadInt(s, PrefKey::Q5wrBackendType, d.Q5wrBackendType);
    o.Language = ReadInt(s, PrefKey::Language, d.Language);
    o.UploadPlanMode = ReadInt(s, PrefKey::UploadPlanMode, d.UploadPlanMode);
    o.DownloadPlanMode = ReadInt(s, PrefKey::DownloadPlanMode, d.DownloadPlanMode);
    o.UploadPlanTime = s.value(PrefKey::UploadPlanTime, d.UploadPlanTime).toString();
    // A rejected time becomes midnight, not the default held in d.
    if (!IsPlanTime(o.UploadPlanTime))
        o.UploadPlanTime = QStringLiteral("00:00:00");
    return o;
}

QString LoadFrontFolderPreference()
{
    QSettings s(PreferencesPath(), QSettings::IniFormat);
    return s.value(PrefKey::FrontFolder).toString();
}

void PreferencesWrite::Set(const char* key, const QVariant& value)
{
    // A key set twice stays in the list twice; Commit writes in list order, so the later value
    // wins.
    m_values.append(qMakePair(QString::fromLatin1(key), value));
}

bool PreferencesWrite::Commit()
{
    // Made owner-only before QSettings first writes it (it keeps the mode).
    if (PrivateDataFolder().isEmpty() || !MakeOwnerOnlyFile(PreferencesPath()))
        return false;
    QSettings s(PreferencesPath(), QSettings::IniFormat);
    for (const auto& kv : m_values)
        s.setValue(kv.first, kv.second);
    // setValue alone may leave the change in memory. sync() writes it out now, so that status()
    // can report a failed write.
    s.sync();
    return s.status() == QSettings::NoError;
}
