/*
 * Runs one poll loop over the listening socket, the stop signal and the connected clients.
 * ListenPath binds the socket and remembers its inode; Run accepts peers of the same user, and
 * ServeClient collects each one's bytes, cuts frames from them and calls the handler on Run's
 * thread, so a slow handler holds up the other clients. StillOurs compares the path with the
 * remembered inode, which tells Run and the destructor whether another server has taken the path.
 * Listening must succeed before Run, which otherwise returns at once.
 */
#include "platform/message_server.h"

#include "platform/local_socket_dir.h"
#include "platform/message_frame.h"
#include "platform/message_port.h"
#include "platform/socket_wait.h"

#include <cerrno>
#include <chrono>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vbplatform {

namespace {

// How often an idle server checks that its socket file is still its own.
constexpr int kIdleCheckMs = 1000;
// How long a reply may wait for room in a client's socket.
constexpr int kReplyWriteMs = 1000;

bool WriteAll(int fd, const std::string& bytes)
{
    // One deadline covers the whole reply, not each piece, so a client that does not read cannot
    // hold the server for long; it is then dropped.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyWriteMs);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (WaitForFd(fd, POLLOUT, deadline, nullptr) != WaitResult::Ready)
                return false;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

MessageServer::~MessageServer()
{
    if (listenFd_ >= 0) {
        // Unlinking without this test could remove the socket of a server that has since taken the
        // path.
        if (StillOurs())
            ::unlink(path_.c_str());
        ::close(listenFd_);
    }
}

int MessageServer::Listen(const std::string& name)
{
    const std::string path = LocalSocketPath(name);
    return path.empty() ? EINVAL : ListenPath(path);
}

int MessageServer::ListenPath(const std::string& path)
{
    // One object listens once; a second call gives EINVAL and leaves the first socket as it is.
    if (listenFd_ >= 0 || !FitsSocketAddress(path))
        return EINVAL;
    struct stat st {};
    // lstat sees a link as itself, and an entry that is not a socket is never deleted.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return EEXIST;
        // Connecting is the probe for a live server. A leftover file has to go, because bind fails
        // on an existing path.
        if (MessagePort::ConnectPath(path) != nullptr)
            return EADDRINUSE;
        ::unlink(path.c_str());
    }
    sockaddr_un addr;
    const int fd = OpenLocalSocket(path, addr);
    if (fd < 0)
        return errno;
    // The lstat after bind reads the inode of the file that bind has just made.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::lstat(path.c_str(), &st) != 0) {
        // Saved first, because close may change errno.
        const int err = errno;
        ::close(fd);
        return err;
    }
    ::chmod(path.c_str(), 0600);
    // Members are set only once the steps above have worked, so after a failure the object can try
    // again.
    listenFd_ = fd;
    path_ = path;
    inode_ = st.st_ino;
    return 0;
}

void MessageServer::Stop()
{
    // Run wakes up because the signal's descriptor is in its poll set.
    stop_.Cancel();
}

bool MessageServer::StillOurs() const
{
    struct stat st {};
    return ::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode_;
}

// True keeps the connection, false makes Run close it. Reads until the socket has no more bytes,
// since one read may hold several frames or part of one.
bool MessageServer::ServeClient(Client& client, const Handler& handler, const Logger& log)
{
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::recv(client.fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n <= 0)
            return false;  // closed by the peer, or failed
        client.buf.append(chunk, static_cast<size_t>(n));
        // Frames are taken as they complete, so a buffer never holds more
        // than one unfinished frame.
        for (;;) {
            int32_t id = 0;
            std::string payload;
            const int taken = TakeFrame(client.buf, id, payload);
            if (taken == 0)
                break;
            if (taken < 0) {
                if (log)
                    log("dropped a connection that does not speak our framing");
                return false;
            }
            const Answer answer = handler(id, payload);
            if (answer.kind != Answer::None) {
                // Empty ignores any data and sends a frame of length 0; None sends nothing, so the
                // client gets no reply to that request.
                const std::string bytes = answer.kind == Answer::Data ? answer.data : std::string();
                if (!WriteAll(client.fd, EncodeFrame(id, bytes)))
                    return false;
            }
            // Tested after the reply is written; frames still in the buffer are not served.
            if (stop_.IsCancelled())
                return true;
        }
    }
}

void MessageServer::Run(const Handler& handler, const Logger& log)
{
    if (listenFd_ < 0)
        return;
    std::vector<Client> clients;
    while (!stop_.IsCancelled()) {
        std::vector<pollfd> fds;
        // The order is fixed: listener at 0, stop signal at 1, client i at i + 2, which the loop
        // below relies on.
        fds.push_back({listenFd_, POLLIN, 0});
        fds.push_back({stop_.Fd(), POLLIN, 0});
        for (const Client& c : clients)
            fds.push_back({c.fd, POLLIN, 0});
        // poll ignores a negative descriptor, so without a stop descriptor the loop wakes every 50
        // ms to test the flag.
        const int n = ::poll(fds.data(), fds.size(), stop_.Fd() >= 0 ? kIdleCheckMs : 50);
        if (n < 0 && errno != EINTR)
            break;
        if (n <= 0) {
            if (n == 0 && !StillOurs()) {
                if (log)
                    log("socket " + path_ + " was removed or taken over; stopping");
                break;
            }
            continue;
        }
        // Clients first, in the order they came, then new connections.
        std::vector<Client> kept;
        for (size_t i = 0; i < clients.size(); ++i) {
            Client& c = clients[i];
            // A client without events is kept unread. After a stop, clients with events are closed
            // unserved.
            const bool keep = fds[i + 2].revents == 0 || (!stop_.IsCancelled() && ServeClient(c, handler, log));
            if (keep)
                kept.push_back(std::move(c));
            else
                ::close(c.fd);
        }
        clients.swap(kept);
        if ((fds[0].revents & POLLIN) != 0 && !stop_.IsCancelled()) {
            // One connection is taken per round; poll reports those still waiting again. The
            // socket must be non-blocking, or ServeClient's reads would hang the loop.
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                if (PeerIsSameUser(fd)) {
                    clients.push_back({fd, std::string()});
                } else {
                    if (log)
                        log("refused a connection from another user");
                    ::close(fd);
                }
            }
        }
    }
    for (const Client& c : clients)
        ::close(c.fd);
}

}  // namespace vbplatform
