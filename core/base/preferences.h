// preferences.ini: the transfer settings file in the application data
// folder (Qt INI format; the plan keys in the group "Plan").
#ifndef VELBROOK_CORE_PREFERENCES_H
#define VELBROOK_CORE_PREFERENCES_H

#include "core/base/settings_options.h"

#include <QString>
#include <QVariant>

// <AppData>/preferences.ini
QString PreferencesPath();

// Reads every key with its default; a bad plan time reads as "00:00:00",
// a stored value that is no number reads as 0. Nothing else is checked.
SettingOptions LoadPreferences();

// Key names as stored in the file.
namespace PrefKey {
inline constexpr const char* LogLevel = "LogLevel";
inline constexpr const char* DownloadDir = "DownloadDir";
inline constexpr const char* subDirAccount = "subDirAccount";
inline constexpr const char* subDirSender = "subDirSender";
inline constexpr const char* subDirWorkspace = "subDirWorkspace";
inline constexpr const char* MaxUploadBitrate = "MaxUploadBitrate";
inline constexpr const char* MaxDownloadBitrate = "MaxDownloadBitrate";
inline constexpr const char* SmallFileUnit = "SmallFileUnit";
inline constexpr const char* MergeFileUnit = "MergeFileUnit";
inline constexpr const char* MaxUploadConcurrentNum = "MaxUploadConcurrentNum";
inline constexpr const char* MaxDownloadConcurrentNum = "MaxDownloadConcurrentNum";
inline constexpr const char* EncryptionType = "EncryptionType";
inline constexpr const char* MtuSize = "MtuSize";
inline constexpr const char* TreatSmallFileType = "TreatSmallFileType";
inline constexpr const char* DigestMethod = "DigestMethod";
inline constexpr const char* Q5wrBackendType = "Q5wrBackendType";
inline constexpr const char* Language = "Language";
inline constexpr const char* UploadPlanMode = "Plan/UploadPlanMode";
inline constexpr const char* DownloadPlanMode = "Plan/DownloadPlanMode";
inline constexpr const char* UploadPlanTime = "Plan/UploadPlanTime";
// The folder in which dropped names are looked up first (absolute path);
// missing, empty or relative: the Desktop. Read at each front-folder query,
// so an edit takes effect while the client runs.
inline constexpr const char* FrontFolder = "FrontFolder";
}  // namespace PrefKey

// The FrontFolder key as stored (empty when missing).
QString LoadFrontFolderPreference();

// One pending change of the file: collect keys, then Commit() writes them.
// Commit answers false when the file could not be written.
class PreferencesWrite {
public:
    void Set(const char* key, const QVariant& value);
    bool Commit();

private:
    QList<QPair<QString, QVariant>> m_values;
};

#endif
