/*
 * Locates the overlay companion program and tells whether it can be run. overlayCompanionPath
 * starts from the test folder when one is set, else from the running program's own folder, and
 * overlayCompanionPathFor searches beside it and then under the install prefix. Apart from that,
 * overlayProductSupported judges a product type and version. The test folder is shared state,
 * guarded by a mutex.
 */
#include "platform/overlay_icons.h"

#include <cctype>
#include <cstdlib>
#include <locale.h>
#include <mutex>

#include <limits.h>
#include <unistd.h>

namespace vbplatform {

const char kOverlayCompanionName[] = "velbrook-overlay-companion";

namespace {

// The companion's installed folder relative to the install prefix
// (cmake/InstallLayout.cmake).
const char kInstalledHelperDir[] = VELBROOK_HELPER_DIR;

bool Exists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

// The path with every link resolved, as /proc/<pid>/exe names a program.
std::string Resolved(const std::string& path)
{
    char buf[PATH_MAX];
    // When the path cannot be resolved it is returned as given.
    return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

std::mutex g_dirMutex;
std::string g_testDir;  // guarded by g_dirMutex

std::string RunningProgramDir()
{
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return std::string();
    // readlink writes no ending NUL, so the length comes from n.
    std::string exe(buf, static_cast<size_t>(n));
    const size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

// The whole text as a decimal number in the C locale (surrounding blanks
// allowed), else 0. Only digits, signs, point and exponent: no hex, no
// "inf" or "nan".
double ReadNumber(const std::string& text)
{
    for (unsigned char ch : text) {
        if (!std::isdigit(ch) && !std::isspace(ch) && ch != '.' && ch != '+' && ch != '-' && ch != 'e' && ch != 'E')
            return 0;
    }
    // strtod follows the process locale, and one with a decimal comma would stop "10.5" at the
    // point. The locale object is made once and kept.
    static locale_t c = newlocale(LC_NUMERIC_MASK, "C", nullptr);
    const char* begin = text.c_str();
    char* end = nullptr;
    const double v = c != nullptr ? strtod_l(begin, &end, c) : std::strtod(begin, &end);
    if (end == begin)
        return 0;
    while (*end != '\0' && std::isspace(static_cast<unsigned char>(*end)))
        ++end;
    // Anything but blanks after the number refuses the whole text: "10.5 " gives 10.5, "10.5x"
    // gives 0.
    return *end == '\0' ? v : 0;
}

}  // namespace

void setOverlayProgramDirForTests(const std::string& dir)
{
    std::lock_guard<std::mutex> lock(g_dirMutex);
    g_testDir = dir;
}

std::string overlayCompanionPathFor(const std::string& programDir)
{
    if (programDir.empty())
        return std::string();
    const std::string beside = programDir + "/" + kOverlayCompanionName;
    if (Exists(beside))
        return Resolved(beside);
    // The prefix is the parent of the program's folder: "/opt/app/bin" gives "/opt/app".
    const size_t slash = programDir.rfind('/');
    if (slash != std::string::npos) {
        const std::string prefix = programDir.substr(0, slash);
        const std::string installed = prefix + "/" + kInstalledHelperDir + "/" + kOverlayCompanionName;
        if (Exists(installed))
            return Resolved(installed);
    }
    // Found in neither place: the path beside the program is returned all the same, so a non-empty
    // result does not prove that the file exists.
    return beside;
}

std::string overlayCompanionPath()
{
    std::string dir;
    {
        std::lock_guard<std::mutex> lock(g_dirMutex);
        dir = g_testDir;
    }
    // Setting an empty test folder brings back the real one.
    if (dir.empty())
        dir = RunningProgramDir();
    return overlayCompanionPathFor(dir);
}

bool overlayIconsAvailable()
{
    const std::string path = overlayCompanionPath();
    return !path.empty() && ::access(path.c_str(), X_OK) == 0;
}

bool overlayProductSupported(const std::string& productType, const std::string& productVersion)
{
    // Compared as one decimal number: "10.10" reads as 10.1 and passes, while unreadable text
    // reads as 0 and fails.
    return productType == "osx" && ReadNumber(productVersion) >= 10.1;
}

}  // namespace vbplatform
