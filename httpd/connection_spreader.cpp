/*
 * Binds the loopback sockets, then runs one thread that accepts connections and passes each to a
 * daemon picked by load. The order of calls is Listen, Start, Stop, and Stop also runs from the
 * destructor. The daemon list and the pick counters have no lock: Start fills them before the
 * thread exists, the thread alone uses them while it runs, and Stop clears the list only after
 * joining it. The wake pipe is how Stop reaches a thread blocked in poll.
 */
#include "httpd/connection_spreader.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Marks a slot that holds no pick yet; no daemon index can reach this value.
constexpr std::size_t kNoPick = static_cast<std::size_t>(-1);
// Pause after an accept failure other than a vanished client (out of
// descriptors, say), so a listening socket that stays readable does not
// spin the thread.
constexpr int kAcceptPauseMs = 100;

// The accept loop drains each listening socket until it would block, so a blocking one would hang
// the thread there. Close-on-exec keeps the descriptors out of programs started by this process.
void SetFlags(int fd)
{
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

int ListenOn(const sockaddr* address, socklen_t length)
{
    const int fd = socket(address->sa_family, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    SetFlags(fd);
    const int on = 1;
    // A restart finds the port free while old connections linger.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Limits the socket to IPv6, so it does not compete with the IPv4 one for the same port.
    if (address->sa_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(fd, address, length) != 0 || listen(fd, SOMAXCONN) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int AcceptOne(int listenFd, sockaddr_storage& address, socklen_t& length)
{
    // The call overwrites length with the real address size, so it is reset to the full buffer
    // each time.
    length = sizeof address;
#if defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK)
    return accept4(listenFd, reinterpret_cast<sockaddr*>(&address), &length,
                   SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
    const int fd = accept(listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    if (fd >= 0)
        SetFlags(fd);
    return fd;
#endif
}

}  // namespace

ConnectionSpreader::~ConnectionSpreader()
{
    Stop();
}

bool ConnectionSpreader::Listen(int port)
{
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd4 = ListenOn(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
    if (fd4 < 0)
        return false;
    socklen_t length = sizeof v4;
    // With port 0 the system picks the port, so it is read back here; the IPv6 socket below then
    // asks for that same number.
    getsockname(fd4, reinterpret_cast<sockaddr*>(&v4), &length);
    m_port = ntohs(v4.sin_port);
    m_listen.push_back(fd4);

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(m_port));
    v6.sin6_addr = in6addr_loopback;
    const int fd6 = ListenOn(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
    // A machine without IPv6 still works: failure here only leaves the second socket out.
    if (fd6 >= 0)
        m_listen.push_back(fd6);
    return true;
}

bool ConnectionSpreader::Start(const std::vector<MHD_Daemon*>& daemons)
{
    // The pipe is created last, so a refusal for one of the other reasons opens no descriptors.
    if (m_listen.empty() || daemons.empty() || m_thread.joinable() || pipe(m_wake) != 0)
        return false;
    SetFlags(m_wake[0]);
    SetFlags(m_wake[1]);
    m_daemons = daemons;
    m_recentPicks.assign(daemons.size(), kNoPick);
    m_recentCount.assign(daemons.size(), 0);
    m_nextSlot = 0;
    m_rotation = 0;
    m_thread = std::thread([this] { AcceptLoop(); });
    return true;
}

void ConnectionSpreader::Stop()
{
    if (m_thread.joinable()) {
        const char byte = 0;
        while (write(m_wake[1], &byte, 1) < 0 && errno == EINTR) {
        }
        // The thread polls the pipe and the listening sockets, so it must have ended before they
        // are closed below.
        m_thread.join();
    }
    for (int fd : m_wake) {
        if (fd >= 0)
            close(fd);
    }
    // Resetting these makes a second Stop, such as the destructor's, find nothing to close.
    m_wake[0] = m_wake[1] = -1;
    for (int fd : m_listen)
        close(fd);
    m_listen.clear();
    m_daemons.clear();
    m_port = 0;
}

void ConnectionSpreader::AcceptLoop()
{
    std::vector<pollfd> watched;
    for (int fd : m_listen)
        watched.push_back({fd, POLLIN, 0});
    // The wake pipe must stay last: the loop reads it through back() and leaves the final entry
    // out when accepting.
    watched.push_back({m_wake[0], POLLIN, 0});
    bool pause = false;
    for (;;) {
        // While pausing only the wake pipe is watched.
        pollfd* first = pause ? &watched.back() : watched.data();
        const nfds_t count = pause ? 1 : static_cast<nfds_t>(watched.size());
        for (pollfd& w : watched)
            w.revents = 0;
        if (poll(first, count, pause ? kAcceptPauseMs : -1) < 0) {
            if (errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptPauseMs));
            continue;
        }
        // Checked before the listening sockets, so a stop wins over connections still waiting.
        if (watched.back().revents != 0)
            return;
        // The pause has run out. The listening sockets were not polled this round, so go back and
        // poll them all.
        if (pause) {
            pause = false;
            continue;
        }
        for (std::size_t i = 0; i + 1 < watched.size(); ++i) {
            if (watched[i].revents == 0)
                continue;
            // Takes everything that is queued. An error that sets pause ends only this socket's
            // turn; the other one is still served before the pause begins.
            for (;;) {
                sockaddr_storage address{};
                socklen_t length = 0;
                const int fd = AcceptOne(watched[i].fd, address, length);
                if (fd >= 0) {
                    HandOver(fd, &address, length);
                    continue;
                }
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    pause = true;
                break;
            }
        }
    }
}

void ConnectionSpreader::HandOver(int socket, const void* address, unsigned addressLength)
{
    MHD_Daemon* daemon = m_daemons[LeastLoaded()];
    // libmicrohttpd closes the socket when it cannot take the connection
    // (its share of the connection limit is full, say).
    MHD_add_connection(daemon, socket, static_cast<const sockaddr*>(address),
                       static_cast<socklen_t>(addressLength));
}

// A daemon's load is its reported connections plus its recent picks. With two daemons both
// reporting 3 and no picks yet, the first call takes daemon 0; the next sees 4 against 3 and takes
// daemon 1. There must be at least one daemon, which Start ensures.
std::size_t ConnectionSpreader::LeastLoaded()
{
    const std::size_t n = m_daemons.size();
    std::size_t best = 0;
    unsigned bestLoad = UINT_MAX;
    // Ties go round, starting after the last pick.
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = (m_rotation + k) % n;
        const MHD_DaemonInfo* info =
            MHD_get_daemon_info(m_daemons[i], MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
        const unsigned load = (info ? info->num_connections : 0) + m_recentCount[i];
        if (load < bestLoad) {
            best = i;
            bestLoad = load;
        }
    }
    m_rotation = (best + 1) % n;
    // The slots form a ring of the last n picks. The pick about to be overwritten stops counting
    // first, so the counts add up to n at most.
    const std::size_t oldest = m_recentPicks[m_nextSlot];
    if (oldest != kNoPick)
        --m_recentCount[oldest];
    m_recentPicks[m_nextSlot] = best;
    ++m_recentCount[best];
    m_nextSlot = (m_nextSlot + 1) % n;
    return best;
}
