// Shows an overlay state to file managers that draw emblems: the path's
// GIO metadata "metadata::emblems" (kept by the desktop's metadata
// service where one runs).
#pragma once

#include <string>

namespace companion {

class EmblemWriter {
public:
    // Sets the emblem list of path to the one emblem (an empty emblem
    // clears it). Empty result on success, else GIO's reason.
    std::string Set(const std::string& path, const std::string& emblem);
};

}  // namespace companion
