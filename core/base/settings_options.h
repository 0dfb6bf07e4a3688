// The transfer settings as one value record, with their defaults.
#ifndef VELBROOK_CORE_SETTINGS_OPTIONS_H
#define VELBROOK_CORE_SETTINGS_OPTIONS_H

#include <QString>
#include <QtGlobal>

struct SettingOptions {
    int LogLevel = 3;                        // library log level, 0..4
    QString DownloadDir;                     // default: the downloads location
    bool subDirAccount = true;
    bool subDirSender = true;
    bool subDirWorkspace = true;
    quint64 MaxUploadBitrate = 0;            // library option 0x2000002
    quint64 MaxDownloadBitrate = 0;          // library option 0x2000003
    quint64 SmallFileUnit = 0xa00000;        // merge files below 10 MiB
    quint64 MergeFileUnit = 0x40000000;      // close a container at 1 GiB
    int MaxUploadConcurrentNum = 1;          // 1..6
    int MaxDownloadConcurrentNum = 1;        // 1..6
    int EncryptionType = 5;                  // library option 0x2000004
    int MtuSize = 1024;                      // library option 0x2000005
    int TreatSmallFileType = 4;              // 0: no small-file merging
    int DigestMethod = 0;                    // 0 none, 1 MD5, 2 SHA-1; option 0x2000007
    int Q5wrBackendType = 0;                 // library option 0x2000010
    int Language = 0;                        // 0 en, 1 zh-cn, 2 zh-tw
    int UploadPlanMode = 0;                  // 0 at once, 1 hold, 2 at UploadPlanTime
    int DownloadPlanMode = 0;                // 0 at once, 1 hold
    QString UploadPlanTime = QStringLiteral("00:00:00");
};

// The record with every default, the download folder included.
SettingOptions DefaultSettingOptions();

// Whether text is a valid time of day in the form "hh:mm:ss".
bool IsPlanTime(const QString& text);

// Range tests of the setters (compared as unsigned, so negatives fail).
bool LogLevelInRange(int value);
bool ConcurrentNumInRange(int value);
bool LanguageInRange(int value);

// Library option ids of the settings the library takes.
enum SettingOptionId : int {
    kOptLogLevel = 0x2000000,
    kOptClientLogPath = 0x2000001,
    kOptMaxUploadBitrate = 0x2000002,
    kOptMaxDownloadBitrate = 0x2000003,
    kOptEncryptionType = 0x2000004,
    kOptMtuSize = 0x2000005,
    kOptDigestMethod = 0x2000007,
    kOptQ5wrBackendType = 0x2000010,
    kOptEngineLogPath = 0x2000011,
};

#endif
