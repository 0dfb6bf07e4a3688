// The serving end of a local message socket: listens on a name in the
// user's private socket folder, drops connections of other users, and
// hands every request to a handler, which answers with bytes, an empty
// reply or nothing. One thread runs it; Stop() may come from any thread.
#ifndef VELBROOK_PLATFORM_MESSAGE_SERVER_H
#define VELBROOK_PLATFORM_MESSAGE_SERVER_H

#include "platform/cancel_signal.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace vbplatform {

class MessageServer {
public:
    struct Answer {
        enum Kind { None, Empty, Data } kind = None;
        std::string data;
    };
    using Handler = std::function<Answer(int32_t msgId, const std::string& data)>;
    using Logger = std::function<void(const std::string& line)>;

    MessageServer() = default;
    ~MessageServer();
    MessageServer(const MessageServer&) = delete;
    MessageServer& operator=(const MessageServer&) = delete;

    // Binds and listens. 0, or EADDRINUSE when a server already answers
    // there, EINVAL for a name LocalSocketPath refuses, else an errno
    // value. A socket file nobody answers on is replaced.
    int Listen(const std::string& name);
    int ListenPath(const std::string& path);

    // Serves until Stop(), or until the socket file is removed or replaced
    // (another server took the name). Replies are written before the next
    // request is read, so a handler that calls Stop() still gets its
    // answer out.
    void Run(const Handler& handler, const Logger& log = nullptr);
    void Stop();

    const std::string& Path() const { return path_; }

private:
    struct Client {
        int fd;
        std::string buf;
    };
    bool StillOurs() const;
    bool ServeClient(Client& client, const Handler& handler, const Logger& log);

    int listenFd_ = -1;
    std::string path_;
    ino_t inode_ = 0;
    CancelSignal stop_;
};

}  // namespace vbplatform

#endif
