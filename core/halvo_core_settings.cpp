// HalvoCore: the transfer settings, their getters and setters.
#include "core/halvo_core.h"

#include "core/base/network_out.h"
#include "core/base/preferences.h"

#include <mutex>

// The whole struct is assigned at once, so whatever the caller had put in it is overwritten. The
// result is 0 whatever was loaded, so it tells the caller nothing about the stored preferences.
// GetAllSettings differs in that it copies the members in effect.
int HalvoCore::LoadConfig(SettingOptions& options)
{
    options = LoadPreferences();
    return 0;
}

int HalvoCore::GetAllSettings(SettingOptions& o)
{
    // One lock spans all the copies, so no setter can store a value halfway through and the struct
    // shows a single moment. The members are read directly because the getters below take this
    // same non-recursive mutex, and calling one here would lock it twice on one thread.
    std::lock_guard<std::mutex> locker(m_settingsMutex);
    o.LogLevel = LogLevel;
    o.DownloadDir = DownloadDir;
    o.subDirAccount = subDirAccount;
    o.subDirSender = subDirSender;
    o.subDirWorkspace = subDirWorkspace;
    o.MaxUploadBitrate = MaxUploadBitrate;
    o.MaxDownloadBitrate = MaxDownloadBitrate;
    o.SmallFileUnit = SmallFileUnit;
    o.MergeFileUnit = MergeFileUnit;
    o.MaxUploadConcurrentNum = MaxUploadConcurrentNum;
    o.MaxDownloadConcurrentNum = MaxDownloadConcurrentNum;
    o.EncryptionType = EncryptionType;
    o.MtuSize = MtuSize;
    o.TreatSmallFileType = TreatSmallFileType;
    o.DigestMethod = DigestMethod;
    o.Q5wrBackendType = Q5wrBackendType;
    o.Language = Language;
    o.UploadPlanMode = UploadPlanMode;
    o.DownloadPlanMode = DownloadPlanMode;
    o.UploadPlanTime = UploadPlanTime;
    return 0;
}

// Each expansion defines one getter that returns a copy. The return value is built before the lock
// guard is destroyed, so the member is read entirely under the mutex and the caller holds nothing
// shared afterwards. A getter must not be called by code that already holds m_settingsMutex.
#define VB_GETTER(Type, Name, Member)              \
    Type HalvoCore::Name()                         \
    {                                              \
        std::lock_guard<std::mutex> locker(m_settingsMutex);     \
        return Member;                             \
    }

VB_GETTER(QString, GetLogFile, m_clientLogPath)
VB_GETTER(int, GetLogLevel, LogLevel)
VB_GETTER(QString, GetDownloadDir, DownloadDir)
VB_GETTER(bool, GetSubDirAccount, subDirAccount)
VB_GETTER(bool, GetSubDirSender, subDirSender)
VB_GETTER(bool, GetSubDirWorkspace, subDirWorkspace)
VB_GETTER(quint64, GetMaxUploadBitrate, MaxUploadBitrate)
VB_GETTER(quint64, GetMaxDownloadBitrate, MaxDownloadBitrate)
VB_GETTER(quint64, GetSmallFileUnit, SmallFileUnit)
VB_GETTER(quint64, GetMergeFileUnit, MergeFileUnit)
VB_GETTER(int, GetMaxUploadConcurrentNum, MaxUploadConcurrentNum)
VB_GETTER(int, GetMaxDownloadConcurrentNum, MaxDownloadConcurrentNum)
VB_GETTER(int, GetEncryptionType, EncryptionType)
VB_GETTER(int, GetMtuSize, MtuSize)
VB_GETTER(int, GetTreatSmallFileType, TreatSmallFileType)
VB_GETTER(int, GetDigestMethod, DigestMethod)
VB_GETTER(int, GetQ5wrBackendType, Q5wrBackendType)
VB_GETTER(int, GetLanguage, Language)
VB_GETTER(int, GetUploadPlanMode, UploadPlanMode)
VB_GETTER(int, GetDownloadPlanMode, DownloadPlanMode)
VB_GETTER(QString, GetUploadPlanTime, UploadPlanTime)

#undef VB_GETTER

template <typename T>
int HalvoCore::StoreSetting(T HalvoCore::*member, const T& value, bool inRange, const char* key,
                            int optionId, const std::function<void()>& effect)
{
    // The checks run before any lock or change, so a refusal leaves the handle, member and file as
    // they were. Their order decides the code: an out-of-range value set while IsOutNetwork() is
    // true gives kCoreNetworkOut, not kCoreInvalidValue.
    if (IsOutNetwork())
        return kCoreNetworkOut;
    if (!inRange)
        return kCoreInvalidValue;
    // The session mutex keeps an activation, which pushes every option
    // from the members, from running between the push and the store.
    std::lock_guard<std::mutex> session(m_sessionMutex);
    // An optionId of 0 marks a setting that is not pushed to the handle. With a null handle the
    // push is skipped and the value is still stored, to be pushed from the member on activation.
    // The handle receives the raw bytes and size of T, 8 for a quint64, so only plain number types
    // may be given an option id; the QString and bool setters pass 0.
    if (optionId != 0 && m_handle != nullptr) {
        const int r = HLVC_SetOpt(m_handle, optionId, &value, static_cast<int>(sizeof(T)));
        // Returning here keeps the old value in the member and the file, so the getters never
        // report a value that the handle refused.
        if (r != 0)
            return r;
    }
    // The effect runs with the session mutex held but before the settings mutex is taken. It may
    // therefore call a getter, which would still return the old value, but it must not lock
    // m_sessionMutex again.
    if (effect)
        effect();
    // The lock order is session first, then settings. Code that needs both must keep it, or two
    // threads could each wait for the other.
    std::lock_guard<std::mutex> settings(m_settingsMutex);
    this->*member = value;
    // Written under the mutex, so concurrent setters leave the file as the
    // members are.
    PreferencesWrite write;
    write.Set(key, QVariant::fromValue(value));
    // A failed commit undoes nothing: the option, the effect and the member keep the new value,
    // and only the file lags behind. kCoreStoreWriteFailed thus means "in effect but not saved".
    return write.Commit() ? kCoreOk : kCoreStoreWriteFailed;
}

int HalvoCore::SetLogLevel(int level)
{
    return StoreSetting(&HalvoCore::LogLevel, level, LogLevelInRange(level), PrefKey::LogLevel, 0);
}

int HalvoCore::SetDownloadDir(QString dir)
{
    // Capturing dir by reference is enough because StoreSetting runs the effect before it returns.
    // No check is made on the path here, so an empty one is passed on like any other.
    return StoreSetting(&HalvoCore::DownloadDir, dir, true, PrefKey::DownloadDir, 0,
                        [&] { ApplyDownloadDir(dir); });
}

int HalvoCore::SetIsSubDirAccount(bool on)
{
    return StoreSetting(&HalvoCore::subDirAccount, on, true, PrefKey::subDirAccount, 0);
}

int HalvoCore::SetIsSubDirSender(bool on)
{
    return StoreSetting(&HalvoCore::subDirSender, on, true, PrefKey::subDirSender, 0);
}

int HalvoCore::SetIsSubDirWorkspace(bool on)
{
    return StoreSetting(&HalvoCore::subDirWorkspace, on, true, PrefKey::subDirWorkspace, 0);
}

int HalvoCore::SetMaxUploadBitrate(quint64 bitrate)
{
    // T is deduced from both the member pointer and the value, so the two types must match
    // exactly. Changing the parameter to int while the member stays quint64 would not compile.
    return StoreSetting(&HalvoCore::MaxUploadBitrate, bitrate, true, PrefKey::MaxUploadBitrate,
                        kOptMaxUploadBitrate);
}

int HalvoCore::SetMaxDownloadBitrate(quint64 bitrate)
{
    return StoreSetting(&HalvoCore::MaxDownloadBitrate, bitrate, true,
                        PrefKey::MaxDownloadBitrate, kOptMaxDownloadBitrate);
}

int HalvoCore::SetSmallFileUnit(quint64 unit)
{
    return StoreSetting(&HalvoCore::SmallFileUnit, unit, true, PrefKey::SmallFileUnit, 0);
}

int HalvoCore::SetMergeFileUnit(quint64 unit)
{
    return StoreSetting(&HalvoCore::MergeFileUnit, unit, true, PrefKey::MergeFileUnit, 0);
}

int HalvoCore::SetMaxUploadConcurrentNum(int n)
{
    // The first argument of ApplyConcurrentNum is the direction, 0 for upload and 1 for download.
    // A count outside the range returns before the effect, so the running limit is not touched.
    return StoreSetting(&HalvoCore::MaxUploadConcurrentNum, n, ConcurrentNumInRange(n),
                        PrefKey::MaxUploadConcurrentNum, 0, [&] { ApplyConcurrentNum(0, n); });
}

int HalvoCore::SetMaxDownloadConcurrentNum(int n)
{
    return StoreSetting(&HalvoCore::MaxDownloadConcurrentNum, n, ConcurrentNumInRange(n),
                        PrefKey::MaxDownloadConcurrentNum, 0, [&] { ApplyConcurrentNum(1, n); });
}

int HalvoCore::SetEncryptionType(int type)
{
    return StoreSetting(&HalvoCore::EncryptionType, type, true, PrefKey::EncryptionType,
                        kOptEncryptionType);
}

int HalvoCore::SetMtuSize(int mtu)
{
    return StoreSetting(&HalvoCore::MtuSize, mtu, true, PrefKey::MtuSize, kOptMtuSize);
}

int HalvoCore::SetTreatSmallFileType(int type)
{
    return StoreSetting(&HalvoCore::TreatSmallFileType, type, true, PrefKey::TreatSmallFileType, 0);
}

int HalvoCore::SetDigestMethod(int method)
{
    return StoreSetting(&HalvoCore::DigestMethod, method, true, PrefKey::DigestMethod,
                        kOptDigestMethod);
}

int HalvoCore::SetQ5wrBackendType(int type)
{
    return StoreSetting(&HalvoCore::Q5wrBackendType, type, true, PrefKey::Q5wrBackendType,
                        kOptQ5wrBackendType);
}

int HalvoCore::SetLanguage(int language)
{
    // The signal is emitted after StoreSetting has released both mutexes, so a directly connected
    // slot can call GetLanguage and read the new value. Emitting from the effect would run the
    // slot under the session mutex, with the old value still stored. Setting the current language
    // again also emits.
    const int r = StoreSetting(&HalvoCore::Language, language, LanguageInRange(language),
                               PrefKey::Language, 0);
    // The value is in effect also when only the file write failed.
    if (r == kCoreOk || r == kCoreStoreWriteFailed)
        emit sig_languageChanged(language);
    return r;
}
