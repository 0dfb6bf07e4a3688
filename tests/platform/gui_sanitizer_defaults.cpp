// Reports from libraries built without sanitizers that windowed tests meet:
// libdbus (Qt's session-bus connection for the desktop services) keeps a
// buffer for the life of the process; Qt's X event-queue and D-Bus threads
// order their work inside uninstrumented Qt and GLib code, which TSan
// cannot see.
#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions()
{
    return "leak:libdbus-1.so\n";
}
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions()
{
    return "race:libQt5Core.so.5\n"
           "race:libQt5Gui.so.5\n"
           "race:libQt5XcbQpa.so.5\n"
           "race:libQt5DBus.so.5\n"
           "race:libxcb.so.1\n"
           "race:libdbus-1.so.3\n"
           "race:libglib-2.0.so.0\n";
}
#endif
