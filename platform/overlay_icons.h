// Whether the file manager overlay icons of the transfer gates can be shown
// here: their companion program must be installed beside the client
// program.
#ifndef VELBROOK_PLATFORM_OVERLAY_ICONS_H
#define VELBROOK_PLATFORM_OVERLAY_ICONS_H

#include <string>

namespace vbplatform {

// File name of the overlay companion program.
extern const char kOverlayCompanionName[];

// Where the companion is expected: the folder of the running program's own
// executable (or the folder set for tests), then kOverlayCompanionName.
// Empty when the running program's folder cannot be found.
std::string overlayCompanionPath();

// True when an executable companion is installed at overlayCompanionPath().
bool overlayIconsAvailable();

// Tests: look for the companion in dir instead of beside the running
// program; an empty dir restores the default.
void setOverlayProgramDirForTests(const std::string& dir);

// The rule by which a macOS client judges its overlay usable from the
// system's product type and version (QSysInfo's texts): type "osx" and the
// version, read as one decimal number, at least 10.1; a version that is not
// a number counts as 0.
bool overlayProductSupported(const std::string& productType, const std::string& productVersion);

}  // namespace vbplatform

#endif
