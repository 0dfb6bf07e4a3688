/*
 * Keeps retry counts in a list searched linearly by file id, with one mutex held for the whole of
 * each operation.
 */
#include "core/base/abnormal_files.h"

#include <mutex>

int AbnormalFileList::Count(const QString& fileId) const
{
    std::lock_guard<std::mutex> locker(m_mutex);
    for (const AbnormalFile& f : m_files) {
        if (f.fileId == fileId)
            return f.count;
    }
    return 0;
}

void AbnormalFileList::Increment(const QString& fileId)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    for (AbnormalFile& f : m_files) {
        if (f.fileId == fileId) {
            ++f.count;
            return;
        }
    }
    // Search and append share one lock, so two threads cannot both add the same new id.
    m_files.append(AbnormalFile{fileId, 1});
}

void AbnormalFileList::Remove(const QString& fileId)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    for (int i = 0; i < m_files.size(); ++i) {
        if (m_files[i].fileId == fileId) {
            // Stopping here is enough because Increment keeps at most one entry per id.
            m_files.removeAt(i);
            return;
        }
    }
}

void AbnormalFileList::Clear()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    m_files.clear();
}

int AbnormalFileList::Size() const
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_files.size();
}
