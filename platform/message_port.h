// The sending end of a local message socket: one connection to a named
// server in the user's private socket folder, over which requests go one
// at a time, each waiting for its reply. Blocking and needing no event
// loop; one thread uses a port at a time.
#ifndef VELBROOK_PLATFORM_MESSAGE_PORT_H
#define VELBROOK_PLATFORM_MESSAGE_PORT_H

#include "platform/cancel_signal.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vbplatform {

class MessagePort {
public:
    enum class Reply {
        None,   // not sent, or no answer in time (the port is then invalid)
        Empty,  // answered without bytes
        Data,   // answered with bytes
    };

    // Connects to the server of that name (LocalSocketPath). Null when
    // nobody serves it or the server runs as another user.
    static std::unique_ptr<MessagePort> Connect(const std::string& name);
    static std::unique_ptr<MessagePort> ConnectPath(const std::string& path);

    ~MessagePort();
    MessagePort(const MessagePort&) = delete;
    MessagePort& operator=(const MessagePort&) = delete;

    // False once invalidated, failed, or when the server has closed the
    // connection (or sent bytes nobody asked for).
    bool IsValid() const;
    void Invalidate();

    // Sends data under msgId and waits for the reply. sendTimeoutMs 0:
    // fails unless the request can be written at once. The receive wait
    // ends early (None) when cancel is cancelled. Any failure, time-out or
    // cancel leaves the port invalid, so a late reply is never taken for
    // the next request's.
    Reply Send(int32_t msgId, const std::string& data, int sendTimeoutMs, int receiveTimeoutMs,
               std::string* reply, const CancelSignal* cancel = nullptr);

private:
    explicit MessagePort(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace vbplatform

#endif
