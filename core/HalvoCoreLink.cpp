/*
 * Passes each scheduler call straight to the core, except the account name, which comes from a
 * supplied function; the link adds no locking or caching.
 */
#include "core/HalvoCoreLink.h"

#include "core/halvo_core.h"

// The core is not owned and is dereferenced unchecked, so it must be non-null and outlive this
// link.
HalvoCoreLink::HalvoCoreLink(HalvoCore* core, std::function<QString()> accountName)
    : m_core(core), m_accountName(std::move(accountName))
{
}

int HalvoCoreLink::GetFileAbnormalNum(const QString& fileId) { return m_core->GetFileAbnormalNum(fileId); }
void HalvoCoreLink::NewAbnormalFile(const QString& fileId) { m_core->NewAbnormalFile(fileId); }
void HalvoCoreLink::RemoveAbnormalFile(const QString& fileId) { m_core->RemoveAbnormalFile(fileId); }
bool HalvoCoreLink::GetSubDirAccount() { return m_core->GetSubDirAccount(); }
bool HalvoCoreLink::GetSubDirWorkspace() { return m_core->GetSubDirWorkspace(); }
bool HalvoCoreLink::GetSubDirSender() { return m_core->GetSubDirSender(); }
// Calling an empty std::function would throw, so a missing one yields an empty name.
QString HalvoCoreLink::GetCurrentUserName() { return m_accountName ? m_accountName() : QString(); }
void HalvoCoreLink::AddSpeedSample(const QString& taskId, int sample) { m_core->AddSpeedSample(taskId, sample); }
