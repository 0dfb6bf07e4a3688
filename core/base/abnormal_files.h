// Per-file retry counters: how many counted retries each file has had.
#ifndef VELBROOK_CORE_ABNORMAL_FILES_H
#define VELBROOK_CORE_ABNORMAL_FILES_H

#include <QList>
#include <mutex>
#include <QString>

struct AbnormalFile {
    QString fileId;
    int count = 0;  // counted retries so far (1 after the first)
};

// The counters of one core, in order of first retry. Each operation is
// atomic; callers from the library's threads and the schedulers share it.
class AbnormalFileList {
public:
    AbnormalFileList() = default;
    AbnormalFileList(const AbnormalFileList&) = delete;
    AbnormalFileList& operator=(const AbnormalFileList&) = delete;

    int Count(const QString& fileId) const;   // 0 for an unknown file
    void Increment(const QString& fileId);    // appends with 1 when new
    void Remove(const QString& fileId);       // nothing for an unknown file
    void Clear();
    int Size() const;

private:
    mutable std::mutex m_mutex;
    QList<AbnormalFile> m_files;
};

#endif
