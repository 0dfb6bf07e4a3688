/*
 * Holds the single definition of the socket name that both ends use.
 */
#include "platform/overlay_port.h"

namespace vbplatform {

const char kOverlayPortName[] = "com.ostrel.halvo.finder.sync.overlayicon";

}  // namespace vbplatform
