// Test main: the core needs a QCoreApplication (standard paths, signals).
#include "test_dirs.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Every test program keeps its application data in its own temporary
    // folder, so runs in parallel never share files.
    TestDir home;
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    qputenv("XDG_CACHE_HOME", (home.path() + "/cache").toUtf8());
    qputenv("XDG_DOWNLOAD_DIR", (home.path() + "/Downloads").toUtf8());
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("VelbrookTest"));
    QCoreApplication::setApplicationName(QStringLiteral("core"));
    return RUN_ALL_TESTS();
}
