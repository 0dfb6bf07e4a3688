// A private X display for tests that show windows: an Xvfb server started
// for this test process only (no window manager), stopped with it.
#ifndef VELBROOK_TESTS_XVFB_DISPLAY_H
#define VELBROOK_TESTS_XVFB_DISPLAY_H

#include <string>

#include <sys/types.h>

class XvfbDisplay {
public:
    XvfbDisplay() = default;
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // Starts Xvfb on a free display and points DISPLAY at it; false when
    // Xvfb is missing or did not come up.
    bool Start();
    // ":N" once started.
    const std::string& Name() const { return m_name; }

private:
    pid_t m_pid = -1;
    std::string m_name;
};

#endif
