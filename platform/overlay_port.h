// The name under which the overlay companion serves its message socket.
#ifndef VELBROOK_PLATFORM_OVERLAY_PORT_H
#define VELBROOK_PLATFORM_OVERLAY_PORT_H

namespace vbplatform {

extern const char kOverlayPortName[];

}  // namespace vbplatform

#endif
