// File operations for the gate thread's tests: the real ones, except
// those told to fail (the tests run as root, where permissions never
// stand in the way). Records every permission change.
#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <mutex>

#include "GateFileOps.h"

class FailingFileOps : public GateFileOps {
public:
    std::atomic<bool> failCopy{false};
    std::atomic<bool> failRename{false};
    std::atomic<bool> failRemove{false};
    // Files below this folder cannot be removed until the folder is given
    // write permission (a read-only folder).
    QString readOnlyDir;
    // Runs after a copy succeeded, with its source (a write during the copy).
    std::function<void(const QString&)> afterCopy;

    bool Copy(const QString& from, const QString& to) override;
    bool Remove(const QString& path) override;
    bool SetPermissions(const QString& path, QFileDevice::Permissions permissions) override;
    bool Rename(const QString& from, const QString& to) override;
    bool IsWritable(const QString& path) override;

    struct PermissionChange {
        QString path;
        QFileDevice::Permissions before;
        QFileDevice::Permissions after;
    };
    QList<PermissionChange> Changes() const;
    int Removes() const;

private:
    mutable std::mutex m_mutex;
    QList<PermissionChange> m_changes;
    bool m_readOnlyDirOpened = false;
    int m_removes = 0;
};
