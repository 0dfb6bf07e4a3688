// Helpers of the local message sockets: opening one, waits that a
// CancelSignal can end, and the peer's user check.
#ifndef VELBROOK_PLATFORM_SOCKET_WAIT_H
#define VELBROOK_PLATFORM_SOCKET_WAIT_H

#include "platform/cancel_signal.h"

#include <chrono>
#include <string>

#include <sys/un.h>

namespace vbplatform {

// A non-blocking, close-on-exec Unix stream socket and the address of path
// (which must fit, see FitsSocketAddress). The descriptor, or -1.
int OpenLocalSocket(const std::string& path, sockaddr_un& addr);

enum class WaitResult { Ready, TimedOut, Cancelled, Failed };

// Waits until fd shows one of events (POLLIN, POLLOUT), the deadline
// passes or cancel (may be null) is cancelled. A deadline already passed
// still looks once. A hang-up or error on fd counts as Ready for POLLIN
// (the read then reports it) and as Failed for POLLOUT.
WaitResult WaitForFd(int fd, short events, std::chrono::steady_clock::time_point deadline,
                     const CancelSignal* cancel);

// True when the process at the other end of the connected Unix socket fd
// runs with our effective uid (SO_PEERCRED).
bool PeerIsSameUser(int fd);

}  // namespace vbplatform

#endif
