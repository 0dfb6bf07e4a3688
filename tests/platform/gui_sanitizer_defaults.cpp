// Reports from libraries built without sanitizers that every windowed test
// meets: font and X client libraries keep caches for the process's life, and
// Qt's and GLib's own threads order their work inside uninstrumented code.
#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n"
           "leak:libX11.so\n"
           "leak:libxcb.so\n";
}
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions()
{
    return "race:libQt5Core.so.5\n"
           "race:libQt5Gui.so.5\n"
           "race:libQt5XcbQpa.so.5\n"
           "race:libglib-2.0.so.0\n"
           "race:libfontconfig.so.1\n";
}
#endif
