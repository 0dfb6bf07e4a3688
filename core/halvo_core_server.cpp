// HalvoCore: server queries and transfer-interrupt reports through the REST
// client, with the identity and login of the last activation.
#include "core/halvo_core.h"

#include "core/base/rest_client.h"
#include "core/base/time_zone.h"

#include <QDebug>
#include <mutex>

#include <utility>

namespace {

// Sends queries and interruption reports to the server over REST. Each request takes its login
// from MakeAppSession, which copies the identity under the settings mutex, so the request itself
// runs without that lock. The queries pass their answer through ServerResult, which turns 5 into
// kCoreServerResultBase + 5 and leaves 0 as kCoreOk. SetTransferInterrupt also needs the function
// given to SetTaskPackageLookup and sends nothing without it.
int ServerResult(int r)
{
    return r == 0 ? kCoreOk : kCoreServerResultBase + r;
}

std::vector<std::string> ToUtf8(const QList<QString>& ids)
{
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(ids.size()));
    for (const QString& id : ids)
        out.push_back(id.toStdString());
    return out;
}

}  // namespace

AppSession HalvoCore::MakeAppSession(ServerTarget& target)
{
    AppSession s;
    {
        // One lock covers the token and the server address, which ActiveApp also writes together,
        // so a request cannot pair an old token with a new server.
        std::lock_guard<std::mutex> locker(m_settingsMutex);
        s.token = m_token.toStdString();
        s.language = Language;
        s.os_type = os_type;
        s.os_detail = os_detail.toStdString();
        s.app_version = app_version.toStdString();
        s.app_id = app_id.toStdString();
        s.app_key = m_appKey.toStdString();
        s.device_uuid = device_uuid.toStdString();
        target.https = m_https;
        target.domain = m_domain.toStdString();
        target.port = m_port;
    }
    s.time_zone = StandardTimeZoneHoursWest();
    s.compatibility = 3;
    s.is_force = 0;
    return s;
}

int HalvoCore::ResetDownloadPKGOnServer(const QString& packageId)
{
    ServerTarget t;
    const AppSession s = MakeAppSession(t);
    return ServerResult(ResetDownloadPKG(t.https, t.domain, t.port, s, packageId.toStdString()));
}

int HalvoCore::GetPackageOnServer(int op, const QString& packageId, PackageStat_t& package)
{
    ServerTarget t;
    const AppSession s = MakeAppSession(t);
    return ServerResult(
        GetPackageInfo(t.https, t.domain, t.port, s, op, packageId.toStdString(), &package));
}

int HalvoCore::GetPackageFilesOnServer(int op, const QString& packageId, int pageNum, int pageSize,
                                       int& total, std::vector<FileStat_t>& files)
{
    ServerTarget t;
    const AppSession s = MakeAppSession(t);
    return ServerResult(GetPackageFileInfos(t.https, t.domain, t.port, s, op,
                                            packageId.toStdString(), pageNum, pageSize, &total,
                                            files));
}

int HalvoCore::GetFilesOnServer(int op, const QList<QString>& fileIds,
                                std::vector<FileStat_t>& files)
{
    ServerTarget t;
    const AppSession s = MakeAppSession(t);
    return ServerResult(GetFileInfos(t.https, t.domain, t.port, s, op, ToUtf8(fileIds), files));
}

int HalvoCore::GetFileOnServer(int op, const QString& fileId, FileStat_t& file)
{
    ServerTarget t;
    const AppSession s = MakeAppSession(t);
    return ServerResult(GetFileInfo(t.https, t.domain, t.port, s, op, fileId.toStdString(), &file));
}

void HalvoCore::SetTaskPackageLookup(TaskPackageLookup lookup)
{
    m_taskPackageLookup = std::move(lookup);
}

void HalvoCore::SetTransferInterrupt(int direction, const QString& taskId, int err)
{
    qDebug() << "SetTransferInterrupt" << "m_mPkgID_Time size" << m_mPkgID_Time.Size();
    // Asked first, so a refused task id costs neither a package lookup nor a request.
    if (!m_mPkgID_Time.Admit(taskId))
        return;
    // Other directions must end here: the lookup set by InstallSessionHooks would treat every
    // nonzero direction as a download.
    const char* operation = direction == 1 ? "download" : direction == 0 ? "upload" : nullptr;
    if (operation == nullptr || !m_taskPackageLookup)
        return;
    // The id is empty when the session's scheduler is gone or the task has no files, and then
    // nothing is sent.
    const QString packageId = m_taskPackageLookup(direction, taskId);
    if (packageId.isEmpty())
        return;
    ServerTarget t;
    const AppSession s = MakeAppSession(t);
    // The result is not looked at, so a report that fails is not repeated here.
    ReportTransferInterrupt(t.https, t.domain, t.port, s, packageId.toStdString(), operation, err);
}
