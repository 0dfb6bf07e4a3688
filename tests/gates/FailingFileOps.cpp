/*
 * Refuses chosen operations and passes the others to the real ones in the base class. The
 * read-only folder is simulated: Remove and IsWritable refuse until SetPermissions is called on
 * exactly that path, which sets a flag that is never reset. The mutex is released before the real
 * operation runs.
 */
#include "FailingFileOps.h"

#include <QFileInfo>

bool FailingFileOps::Copy(const QString& from, const QString& to)
{
    if (failCopy || !GateFileOps::Copy(from, to))
        return false;
    if (afterCopy)
        afterCopy(from);
    return true;
}

bool FailingFileOps::Remove(const QString& path)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counts attempts, including those refused below.
        ++m_removes;
        if (failRemove)
            return false;
        // The added slash keeps siblings out: with "/g/a" read-only, "/g/ab/x" can still be
        // removed.
        if (!readOnlyDir.isEmpty() && path.startsWith(readOnlyDir + "/") && !m_readOnlyDirOpened)
            return false;
    }
    return GateFileOps::Remove(path);
}

bool FailingFileOps::SetPermissions(const QString& path, QFileDevice::Permissions permissions)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The old permissions must be read before the base call changes them.
        m_changes.append({path, QFileInfo(path).permissions(), permissions});
        if (path == readOnlyDir)
            m_readOnlyDirOpened = true;
    }
    return GateFileOps::SetPermissions(path, permissions);
}

bool FailingFileOps::Rename(const QString& from, const QString& to)
{
    return !failRename && GateFileOps::Rename(from, to);
}

QList<FailingFileOps::PermissionChange> FailingFileOps::Changes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_changes;
}

int FailingFileOps::Removes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_removes;
}

bool FailingFileOps::IsWritable(const QString& path)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (path == readOnlyDir && !m_readOnlyDirOpened)
            return false;
    }
    return GateFileOps::IsWritable(path);
}
