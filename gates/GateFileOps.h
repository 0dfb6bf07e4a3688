// The file operations through which the gate thread changes a gate after
// an upload: copy, remove, set permissions, rename (and the
// writability test that decides on a permission change). Tests put failing
// operations in their place (permission failures cannot be made where the
// tests run as root).
#pragma once

#include <QFileDevice>
#include <QString>

class GateFileOps {
public:
    virtual ~GateFileOps() = default;

    // to must not exist; false leaves from as it was.
    virtual bool Copy(const QString& from, const QString& to);
    // Removes a file or a symbolic link itself (never what it points to).
    virtual bool Remove(const QString& path);
    // Removes an empty folder.
    virtual bool RemoveDir(const QString& path);
    virtual bool SetPermissions(const QString& path, QFileDevice::Permissions permissions);
    // The name may be written to (for a folder: entries made or removed).
    virtual bool IsWritable(const QString& path);
    // Fails when to exists.
    virtual bool Rename(const QString& from, const QString& to);

    // The real operations; shared, stateless.
    static GateFileOps& Real();
};
