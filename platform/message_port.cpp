/*
 * Connects to a local socket whose peer runs as the same user, then sends one frame at a time and
 * reads until its reply frame is whole. A failure during an exchange closes the socket and sets
 * fd_ to -1, after which Send and IsValid fail at once. Nothing locks fd_, so calls must not
 * overlap.
 */
#include "platform/message_port.h"

#include "platform/local_socket_dir.h"
#include "platform/message_frame.h"
#include "platform/socket_wait.h"

#include <cerrno>
#include <chrono>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vbplatform {

namespace {

using Clock = std::chrono::steady_clock;

// A negative time-out counts as 0. The steady clock keeps deadlines unaffected by changes of the
// system time.
Clock::time_point After(int ms)
{
    return Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
}

}  // namespace

std::unique_ptr<MessagePort> MessagePort::Connect(const std::string& name)
{
    const std::string path = LocalSocketPath(name);
    return path.empty() ? nullptr : ConnectPath(path);
}

std::unique_ptr<MessagePort> MessagePort::ConnectPath(const std::string& path)
{
    if (!FitsSocketAddress(path))
        return nullptr;
    sockaddr_un addr;
    const int fd = OpenLocalSocket(path, addr);
    if (fd < 0)
        return nullptr;
    // A full backlog (EAGAIN) counts as not served: the caller tries again later.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || !PeerIsSameUser(fd)) {
        ::close(fd);
        return nullptr;
    }
    // From here the port owns fd and closes it in Invalidate.
    return std::unique_ptr<MessagePort>(new MessagePort(fd));
}

MessagePort::~MessagePort()
{
    Invalidate();
}

bool MessagePort::IsValid() const
{
    if (fd_ < 0)
        return false;
    pollfd p{fd_, POLLIN, 0};
    // Between requests nothing may arrive: readable means closed or stray bytes.
    return ::poll(&p, 1, 0) == 0;
}

void MessagePort::Invalidate()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Makes a second call, such as the destructor's, do nothing.
    fd_ = -1;
}

MessagePort::Reply MessagePort::Send(int32_t msgId, const std::string& data, int sendTimeoutMs,
                                     int receiveTimeoutMs, std::string* reply, const CancelSignal* cancel)
{
    // An oversized request is refused before a byte is written, so the connection stays in step
    // and open.
    if (fd_ < 0 || data.size() > kMaxFramePayload)
        return Reply::None;
    const std::string frame = EncodeFrame(msgId, data);
    const Clock::time_point sendDeadline = After(sendTimeoutMs);
    size_t sent = 0;
    while (sent < frame.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // could end the process.
        const ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // With a send time-out of 0 the deadline has already passed here, so a full socket fails
        // without waiting.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Clock::now() < sendDeadline &&
            WaitForFd(fd_, POLLOUT, sendDeadline, cancel) == WaitResult::Ready)
            continue;
        Invalidate();
        return Reply::None;
    }

    // This deadline starts after the request is written, so a call can take up to both time-outs
    // together.
    const Clock::time_point receiveDeadline = After(receiveTimeoutMs);
    std::string buf;
    char chunk[4096];
    for (;;) {
        int32_t id = 0;
        std::string payload;
        const int taken = TakeFrame(buf, id, payload);
        // Accepts just one frame with our id and nothing behind it. Another id or extra bytes
        // leave taken at 1 and so fail in the next test.
        if (taken == 1 && id == msgId && buf.empty()) {
            if (payload.empty())
                return Reply::Empty;
            if (reply != nullptr)
                *reply = std::move(payload);
            return Reply::Data;
        }
        if (taken != 0 || WaitForFd(fd_, POLLIN, receiveDeadline, cancel) != WaitResult::Ready) {
            Invalidate();
            return Reply::None;
        }
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
            buf.append(chunk, static_cast<size_t>(n));
        } else if (!(n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))) {
            // Reached when the server has closed (n is 0) or on a real error; the retry cases go
            // back to wait under the same deadline.
            Invalidate();
            return Reply::None;
        }
    }
}

}  // namespace vbplatform
