/*
 * Creates local sockets that never block and supplies the wait that callers need around them.
 * WaitForFd polls the socket together with the cancel descriptor, if there is one, and measures
 * against a fixed deadline, so repeated polls don't lengthen the wait.
 */
#include "platform/socket_wait.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vbplatform {

int OpenLocalSocket(const std::string& path, sockaddr_un& addr)
{
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    // The extra byte is the terminating zero: a path of 6 characters copies 7 bytes. No length is
    // checked here, so the caller must do it first.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

WaitResult WaitForFd(int fd, short events, std::chrono::steady_clock::time_point deadline,
                     const CancelSignal* cancel)
{
    using namespace std::chrono;
    const int cancelFd = cancel != nullptr ? cancel->Fd() : -1;
    for (;;) {
        if (cancel != nullptr && cancel->IsCancelled())
            return WaitResult::Cancelled;
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        // poll takes a negative time-out as endless, so a deadline 20 ms in the past gives 0, a
        // single look. The upper bound keeps the value within an int.
        int timeout = static_cast<int>(std::max<long long>(0, std::min<long long>(left, 1 << 30)));
        // Without a descriptor of its own the cancel flag is looked at in slices.
        if (cancel != nullptr && cancelFd < 0)
            timeout = std::min(timeout, 50);
        pollfd p[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
        const int n = ::poll(p, cancelFd >= 0 ? 2 : 1, timeout);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return WaitResult::Failed;
        }
        // Cancelling wins when both descriptors are ready in the same poll.
        if (cancelFd >= 0 && (p[1].revents & POLLIN) != 0)
            return WaitResult::Cancelled;
        if ((p[0].revents & POLLNVAL) != 0)
            return WaitResult::Failed;
        if ((p[0].revents & events) != 0)
            return WaitResult::Ready;
        if ((p[0].revents & (POLLHUP | POLLERR)) != 0)
            return (events & POLLIN) != 0 ? WaitResult::Ready : WaitResult::Failed;
        // Uses the time left before this poll. With 120 ms to go and slices of 50, the polls last
        // about 50, 50 and 20 ms, then a last look with 0 ends the wait.
        if (left <= 0)
            return WaitResult::TimedOut;
    }
}

bool PeerIsSameUser(int fd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    return cred.uid == ::geteuid();
}

}  // namespace vbplatform
