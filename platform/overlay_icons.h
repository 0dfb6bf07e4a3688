// Whether the file manager overlay icons of the transfer gates can be shown
// here: their companion program must be installed with the client program
// (in the build tree beside it, installed in <prefix>/libexec/velbrook/).
#ifndef VELBROOK_PLATFORM_OVERLAY_ICONS_H
#define VELBROOK_PLATFORM_OVERLAY_ICONS_H

#include <string>

namespace vbplatform {

// File name of the overlay companion program.
extern const char kOverlayCompanionName[];

// Where the companion of a program in programDir is: programDir/NAME when
// that exists (the build tree: <build>/bin holds both), else
// <prefix>/libexec/velbrook/NAME for a program in <prefix>/bin when that
// exists (the installed layout), else programDir/NAME; links resolved.
// NAME is kOverlayCompanionName. Empty for an empty programDir.
std::string overlayCompanionPathFor(const std::string& programDir);

// overlayCompanionPathFor the folder of the running program's own
// executable (or the folder set for tests). Empty when the running
// program's folder cannot be found.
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
