// Temporary folders for tests and the application data folder they use.
#pragma once

#include <QByteArray>
#include <QString>

// A fresh folder (mkdtemp under $TMPDIR or /tmp), removed with everything
// in it when the object goes.
class TestDir {
public:
    TestDir();
    ~TestDir();
    TestDir(const TestDir&) = delete;
    TestDir& operator=(const TestDir&) = delete;
    const QString& path() const { return m_path; }
    QString file(const QString& name) const { return m_path + "/" + name; }

private:
    QString m_path;
};

// Points the application data location at a fresh folder for the life of
// the object (tests that need an empty preferences.ini or trace folder).
class ScopedAppData {
public:
    ScopedAppData();
    ~ScopedAppData();
    QString appDataPath() const;  // QStandardPaths' AppDataLocation now

private:
    TestDir m_dir;
    QByteArray m_old;
};

// Whole content of a file ("" when missing).
QByteArray ReadAll(const QString& path);
void WriteAll(const QString& path, const QByteArray& data);
