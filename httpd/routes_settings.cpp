// Settings routes: read every transfer setting, change any of them.
#include "core/halvo_core.h"
#include "core/base/json_out.h"
#include "core/base/trace_log.h"
#include "httpd/body_reader.h"
#include "httpd/httpd_internal.h"
#include "httpd/routes.h"

#include <cstdio>
#include <optional>

namespace {

// -1 marks a number key as not given.
std::optional<int> GivenInt(const QJsonObject& o, const char* key)
{
    const std::optional<int> v = ReadIntIfGiven(o, key);
    // Zero counts as given: 0 reaches the setter, while -1 and a missing key both come back empty
    // and leave the setting as it is.
    return (v && *v != -1) ? v : std::nullopt;
}

std::optional<quint64> GivenU64(const QJsonObject& o, const char* key)
{
    // Read as a signed number first, so that -1 can be recognised. After the cast to quint64 it
    // would be 18446744073709551615 and look like a huge limit.
    const std::optional<std::int64_t> v = ReadInt64IfGiven(o, key);
    if (!v || *v == -1)
        return std::nullopt;
    return static_cast<quint64>(*v);
}

// The answer of a request: the first setter that failed, so that a later
// success never hides a refused value; 0 when all passed or none ran.
class SetterResults {
public:
    void Add(int r)
    {
        // Only the first non-zero result is kept: results 0, 5, 0, 7 leave 5. It stops no setter,
        // as the caller goes on after a failure.
        if (m_result == 0)
            m_result = r;
    }
    int Result() const { return m_result; }

private:
    int m_result = 0;
};

}  // namespace

int HandleGetOptions(connection_info_struct* con_info)
{
    // Traced ahead of the frame, so a request that the frame refuses leaves its trace too.
    TraceDebug(QString::fromUtf8(con_info->url));
    return RunFrame(con_info, kFrameKey, [](BusyPlace&) {
        SettingOptions o;
        // The answer lists the settings whatever the error is; after a failure they are what the
        // core left in o.
        const int error = g_pHalvoCore->GetAllSettings(o);
        JsonOut out;
        out.BeginObject()
            .Member("error", error)
            .Member("logLevel", o.LogLevel)
            .Member("downloadDir", o.DownloadDir)
            .Member("subDirAccount", o.subDirAccount)
            .Member("subDirSender", o.subDirSender)
            .Member("subDirWorkspace", o.subDirWorkspace)
            .Member("maxUploadBitrate", static_cast<long long>(o.MaxUploadBitrate))
            .Member("maxDownloadBitrate", static_cast<long long>(o.MaxDownloadBitrate))
            .Member("smallFileUnit", static_cast<long long>(o.SmallFileUnit))
            .Member("mergeFileUnit", static_cast<long long>(o.MergeFileUnit))
            .Member("maxUploadConcurrentNum", o.MaxUploadConcurrentNum)
            .Member("maxDownloadConcurrentNum", o.MaxDownloadConcurrentNum)
            .Member("encryptionType", o.EncryptionType)
            .Member("mtuSize", o.MtuSize)
            .Member("treatSmallFileType", o.TreatSmallFileType)
            .Member("digestMethod", o.DigestMethod)
            .Member("q5wrBackendType", o.Q5wrBackendType)
            .Member("language", o.Language)
            .Member("uploadPlanMode", o.UploadPlanMode)
            .Member("downloadPlanMode", o.DownloadPlanMode)
            .Member("uploadPlanTime", o.UploadPlanTime)
            .EndObject();
        // The text is printed before Take hands it out. It is written by its length, without a
        // line end, and flushed at once because stdout may be buffered when it is not a terminal.
        std::fwrite(out.Text().data(), 1, out.Text().size(), stdout);
        std::fflush(stdout);
        return out.Take();
    });
}

int HandleSetOptions(connection_info_struct* con_info)
{
    return RunFrame(con_info, kFrameKey, [con_info](BusyPlace&) {
        const QJsonObject body = BodyObject(con_info->request_body, con_info->body_size);
        HalvoCore* core = g_pHalvoCore;
        // Collects the results of the setters below. A refused setting does not undo or stop the
        // others: if SetEncryptionType gives 5 and SetMtuSize gives 0, the new MTU size is in
        // force and the answer is 5.
        SetterResults results;

        // The values are all read before the first setter runs, so reading the body and changing
        // the core stay two separate steps. A new setting needs a line in both, and a matching
        // member in HandleGetOptions if clients are to read it back.
        const auto logLevel = GivenInt(body, "logLevel");
        // For the two text settings an empty text means the same as a missing key, so this route
        // cannot set an empty download folder.
        const QString downloadDir = ReadString(body, "downloadDir");
        // An optional, because false is a real value here: a missing key must leave the setting
        // alone, while false must switch it off.
        const auto subDirAccount = ReadBoolIfGiven(body, "subDirAccount");
        const auto subDirSender = ReadBoolIfGiven(body, "subDirSender");
        const auto subDirWorkspace = ReadBoolIfGiven(body, "subDirWorkspace");
        // The four size and rate values are 64-bit and go through GivenU64; the plain number
        // settings below use GivenInt. In both, -1 means "leave as it is".
        const auto maxUploadBitrate = GivenU64(body, "maxUploadBitrate");
        const auto maxDownloadBitrate = GivenU64(body, "maxDownloadBitrate");
        const auto smallFileUnit = GivenU64(body, "smallFileUnit");
        const auto mergeFileUnit = GivenU64(body, "mergeFileUnit");
        const auto maxUploadConcurrentNum = GivenInt(body, "maxUploadConcurrentNum");
        const auto maxDownloadConcurrentNum = GivenInt(body, "maxDownloadConcurrentNum");
        const auto encryptionType = GivenInt(body, "encryptionType");
        const auto mtuSize = GivenInt(body, "mtuSize");
        const auto treatSmallFileType = GivenInt(body, "treatSmallFileType");
        const auto digestMethod = GivenInt(body, "digestMethod");
        const auto q5wrBackendType = GivenInt(body, "q5wrBackendType");
        const auto language = GivenInt(body, "language");
        // Used only when uploadPlanTime is empty. A body with mode 1 and a time still calls
        // SetUploadPlan with 2 and that time; mode 1 alone passes 1 and an empty time.
        const auto uploadPlanMode = GivenInt(body, "uploadPlanMode");
        const auto downloadPlanMode = GivenInt(body, "downloadPlanMode");
        const QString uploadPlanTime = ReadString(body, "uploadPlanTime");
        // Traced once as it was read, before any setter has run, and again right before its own
        // setter.
        if (treatSmallFileType)
            TraceDebug(QStringLiteral("treatSmallFileType ") + QString::number(*treatSmallFileType));

        // The tests on the optionals ask whether a value was given, not whether it is non-zero, so
        // a log level of 0 is set.
        if (logLevel)
            results.Add(core->SetLogLevel(*logLevel));
        if (!downloadDir.isEmpty())
            results.Add(core->SetDownloadDir(downloadDir));
        // Tests that the key was given; the dereferenced value may well be false. Testing
        // *subDirAccount instead would make it impossible to switch the setting off.
        if (subDirAccount)
            results.Add(core->SetIsSubDirAccount(*subDirAccount));
        if (subDirSender)
            results.Add(core->SetIsSubDirSender(*subDirSender));
        if (subDirWorkspace)
            results.Add(core->SetIsSubDirWorkspace(*subDirWorkspace));
        if (maxUploadBitrate)
            results.Add(core->SetMaxUploadBitrate(*maxUploadBitrate));
        if (maxDownloadBitrate)
            results.Add(core->SetMaxDownloadBitrate(*maxDownloadBitrate));
        if (smallFileUnit)
            results.Add(core->SetSmallFileUnit(*smallFileUnit));
        if (mergeFileUnit)
            results.Add(core->SetMergeFileUnit(*mergeFileUnit));
        if (maxUploadConcurrentNum)
            results.Add(core->SetMaxUploadConcurrentNum(*maxUploadConcurrentNum));
        if (maxDownloadConcurrentNum)
            results.Add(core->SetMaxDownloadConcurrentNum(*maxDownloadConcurrentNum));
        if (encryptionType)
            results.Add(core->SetEncryptionType(*encryptionType));
        if (mtuSize)
            results.Add(core->SetMtuSize(*mtuSize));
        if (treatSmallFileType) {
            TraceDebug(QStringLiteral("treatSmallFileType ") + QString::number(*treatSmallFileType));
            results.Add(core->SetTreatSmallFileType(*treatSmallFileType));
        }
        if (digestMethod)
            results.Add(core->SetDigestMethod(*digestMethod));
        if (q5wrBackendType)
            results.Add(core->SetQ5wrBackendType(*q5wrBackendType));
        if (language)
            results.Add(core->SetLanguage(*language));
        // A plan time always means mode 2, whatever mode came with it.
        if (!uploadPlanTime.isEmpty())
            results.Add(core->SetUploadPlan(2, uploadPlanTime));
        else if (uploadPlanMode)
            results.Add(core->SetUploadPlan(*uploadPlanMode, uploadPlanTime));
        // The download plan is a mode alone, so it needs no choice between mode and time as the
        // upload plan does.
        if (downloadPlanMode)
            results.Add(core->SetDownloadPlan(*downloadPlanMode));
        // A body without any usable key runs no setter and answers 0.
        return BuildErrorJson(results.Result());
    });
}
