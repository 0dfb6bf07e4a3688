// What the overlay companion and its client share: the name of the
// companion's message socket and the request types.
#ifndef VELBROOK_PLATFORM_OVERLAY_PORT_H
#define VELBROOK_PLATFORM_OVERLAY_PORT_H

namespace vbplatform {

extern const char kOverlayPortName[];

enum OverlayRequestType : unsigned {
    kOverlayRegister = 1,    // register a gate folder
    kOverlayUnregister = 3,  // unregister a gate folder
    kOverlayWaiting = 16,    // icons of a gate file's states
    kOverlaySending = 48,
    kOverlaySuccess = 80,
    kOverlayStop = 112,
    kOverlayQuit = 256,      // the companion answers, then exits
};

}  // namespace vbplatform

#endif
