// Reports from libraries built without TSan, for every core test: Qt's
// own threads and wait conditions (their ordering lives inside libQt5Core,
// so TSan does not see it), GLib's event loop under Qt, and libc's
// time-zone setup.
#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions()
{
    return "race:libQt5Core.so.5\n"
           "race:libglib-2.0.so.0\n"
           "race:tzset_internal\n";
}
#endif
