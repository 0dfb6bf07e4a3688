// ConnectionSpreader: the local API's listening sockets and the thread that
// accepts on them, handing every new connection to the least loaded of
// several libmicrohttpd daemons, each polling its connections on its own
// thread.
//
// libmicrohttpd's own thread pool lets whichever polling thread wakes first
// accept up to ten connections in a row, so clients that connect together
// often end up on one thread and share one core for TLS and sending.
#ifndef VELBROOK_HTTPD_CONNECTION_SPREADER_H
#define VELBROOK_HTTPD_CONNECTION_SPREADER_H

#include <cstddef>
#include <thread>
#include <vector>

struct MHD_Daemon;

class ConnectionSpreader {
public:
    ConnectionSpreader() = default;
    ~ConnectionSpreader();
    ConnectionSpreader(const ConnectionSpreader&) = delete;
    ConnectionSpreader& operator=(const ConnectionSpreader&) = delete;

    // Listens on 127.0.0.1:port (0: a free port) and, where the machine
    // has it, on [::1] with the same port. false when 127.0.0.1 could not
    // be bound.
    bool Listen(int port);
    // The bound port after a successful Listen, else 0.
    int Port() const { return m_port; }
    // Starts accepting; the daemons (not owned) must outlive Stop. false
    // when the accepting thread could not be started.
    bool Start(const std::vector<MHD_Daemon*>& daemons);
    // Stops accepting and closes the listening sockets; connections
    // already handed over stay with their daemons.
    void Stop();

private:
    void AcceptLoop();
    void HandOver(int socket, const void* address, unsigned addressLength);
    std::size_t LeastLoaded();

    std::vector<int> m_listen;  // 127.0.0.1, then [::1] when bound
    int m_port = 0;
    int m_wake[2] = {-1, -1};  // a pipe: a byte written ends the loop
    std::thread m_thread;
    std::vector<MHD_Daemon*> m_daemons;
    // The daemons picked last, one slot per daemon, oldest overwritten:
    // a daemon counts a connection only once its thread has taken it in,
    // so the picks still on their way are counted here.
    std::vector<std::size_t> m_recentPicks;
    std::vector<unsigned> m_recentCount;
    std::size_t m_nextSlot = 0;
    std::size_t m_rotation = 0;
};

#endif
