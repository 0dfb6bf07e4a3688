/*
 * Each default operation is a direct call to Qt or the system that reports failure only through
 * its bool, and a subclass can replace any of the virtual ones singly.
 */
#include "GateFileOps.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

bool GateFileOps::Copy(const QString& from, const QString& to)
{
    return QFile::copy(from, to);
}

bool GateFileOps::Remove(const QString& path)
{
    // unlink(2) on the name's own bytes: a link goes, its target stays.
    return ::unlink(QFile::encodeName(path).constData()) == 0;
}

bool GateFileOps::RemoveDir(const QString& path)
{
    return QDir().rmdir(path);
}

bool GateFileOps::SetPermissions(const QString& path, QFileDevice::Permissions permissions)
{
    return QFile::setPermissions(path, permissions);
}

bool GateFileOps::IsWritable(const QString& path)
{
    return QFileInfo(path).isWritable();
}

bool GateFileOps::Rename(const QString& from, const QString& to)
{
    // Where a plain rename is impossible, as between file systems, Qt copies and then removes the
    // source.
    return QFile::rename(from, to);
}

GateFileOps& GateFileOps::Real()
{
    static GateFileOps ops;
    return ops;
}
