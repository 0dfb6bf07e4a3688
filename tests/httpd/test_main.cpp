// Test main: the core needs a QCoreApplication (standard paths, queued
// signals); every program keeps its application data in its own folder.
#include "api_test_support.h"

#include <QCoreApplication>

#include <curl/curl.h>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    TempFolder home;
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    qputenv("XDG_CACHE_HOME", (home.path() + "/cache").toUtf8());
    qputenv("XDG_DOWNLOAD_DIR", (home.path() + "/Downloads").toUtf8());
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int result = 0;
    {
        QCoreApplication app(argc, argv);
        QCoreApplication::setOrganizationName(QStringLiteral("VelbrookTest"));
        QCoreApplication::setApplicationName(QStringLiteral("httpd"));
        result = RUN_ALL_TESTS();
    }
    curl_global_cleanup();
    return result;
}

#if defined(__SANITIZE_THREAD__)
// Reports from libraries built without TSan: Qt's own threads, mutexes and
// wait conditions (their ordering lives inside libQt5Core, so TSan sees
// none), GLib's event loop under Qt, and libc's time-zone setup. The file
// choice hand-over is guarded by a QMutex, invisible to TSan for the same
// reason.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions()
{
    return "race:libQt5Core.so.5\n"
           "race:libglib-2.0.so.0\n"
           "race:tzset_internal\n"
           "race:m_SelectFinish\n"
           "race:m_SelectedFileNames\n"
           "race:m_SelectedFolderName\n";
}
#endif
