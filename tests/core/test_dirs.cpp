/*
 * Gives core tests throw-away folders and restores what they change. ScopedAppData builds on
 * TestDir: it points XDG_DATA_HOME at a fresh folder, which Qt's AppDataLocation follows. ReadAll
 * and WriteAll give no error when a file cannot be opened.
 */
#include "test_dirs.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cstdlib>

TestDir::TestDir()
{
    const char* tmp = std::getenv("TMPDIR");
    QByteArray tmpl = QByteArray(tmp != nullptr && *tmp ? tmp : "/tmp") + "/vbcore-XXXXXX";
    // mkdtemp fills in the X's inside tmpl, so the path is read afterwards; on failure m_path
    // stays empty.
    if (mkdtemp(tmpl.data()) != nullptr)
        m_path = QString::fromLocal8Bit(tmpl);
}

TestDir::~TestDir()
{
    if (!m_path.isEmpty())
        QDir(m_path).removeRecursively();
}

ScopedAppData::ScopedAppData() : m_old(qgetenv("XDG_DATA_HOME"))
{
    qputenv("XDG_DATA_HOME", m_dir.path().toUtf8());
}

ScopedAppData::~ScopedAppData()
{
    qputenv("XDG_DATA_HOME", m_old);
}

QString ScopedAppData::appDataPath() const
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void WriteAll(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(data);
}
