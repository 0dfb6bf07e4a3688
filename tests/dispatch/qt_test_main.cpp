// GoogleTest main with a QCoreApplication, for tests that use Qt's SQL
// driver, threads and timers. Application data (the trace log) goes to a
// temporary folder, never to the user's own.
#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    QTemporaryDir data;
    if (data.isValid()) {
        setenv("XDG_DATA_HOME", data.path().toUtf8().constData(), 1);
        setenv("HALVOKIT_STORE", (data.path() + QStringLiteral("/store")).toUtf8().constData(), 1);
    }
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#if defined(__SANITIZE_THREAD__)
// Reports that come from libraries built without TSan: Qt's own threads,
// mutexes and wait conditions (their contended paths live in libQt5Core,
// so TSan sees no ordering through them), GLib's event loop under Qt, and
// libc's time-zone setup under localtime.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions()
{
    return "race:libQt5Core.so.5\n"
           "race:libglib-2.0.so.0\n"
           "race:tzset_internal\n";
}
#endif
