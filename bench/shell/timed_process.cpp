/*
 * Runs a child program with its two output streams on pipes and turns what it prints into
 * time-stamped lines that another thread can wait for and search. Start spawns the child and then
 * the reader thread, which appends to m_lines and wakes waiters through m_changed until both pipes
 * end or m_stop is set. m_pid, m_exited and m_status are not under the mutex, so starting,
 * quitting and destroying belong to one controlling thread.
 */
#include "timed_process.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The child's streams end only when every process holding them is gone;
// the browser engine's helpers may outlive the program by a moment.
constexpr auto kStreamsGrace = std::chrono::seconds(3);

}  // namespace

// Kills and reaps a child that still runs, so no zombie stays behind, and joins the reader before
// the members it uses are destroyed. After Quit there is nothing left to do here.
TimedProcess::~TimedProcess()
{
    if (m_pid > 0 && !m_exited) {
        ::kill(m_pid, SIGKILL);
        Reap(true);
    }
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_stop = true;
    }
    if (m_reader.joinable())
        m_reader.join();
}

bool TimedProcess::Start(const std::string& program, const std::vector<std::string>& env)
{
    int out[2], err[2];
    // Close-on-exec keeps the pipe ends out of the child, apart from the copies dup2 makes on its
    // streams. The parent closes its own write ends after the spawn, or the reader would never see
    // end of file.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    std::vector<char*> envp;
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
    m_start = Clock::now();
    const int rc = ::posix_spawn(&m_pid, program.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        // The pid is unspecified after a failed spawn; -1 makes Quit and the destructor treat it
        // as no child.
        m_pid = -1;
        ::close(out[0]);
        ::close(err[0]);
        return false;
    }
    m_reader = std::thread([this, o = out[0], e = err[0]] { Read(o, e); });
    return true;
}

void TimedProcess::Read(int outFd, int errFd)
{
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string partial[2];
    int open = 2;
    char buf[8192];
    while (open > 0) {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            if (m_stop)
                break;
        }
        // The 100 ms limit lets the loop notice m_stop while the child prints nothing.
        if (::poll(fds, 2, 100) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            // Stamped before taking the mutex, so waiting for the lock adds no time. Lines
            // completed by the same read share one stamp.
            const double at = std::chrono::duration<double>(Clock::now() - m_start).count();
            if (n <= 0) {
                ::close(fds[i].fd);
                // poll ignores a negative descriptor, so the other stream can go on alone.
                fds[i].fd = -1;
                --open;
                continue;
            }
            partial[i].append(buf, static_cast<size_t>(n));
            std::lock_guard<std::mutex> l(m_mutex);
            size_t end;
            // A line may span reads: "rea" and then "dy\n" is stored once as "ready", with the
            // second read's time. Text without a closing newline stays in partial and is not
            // stored.
            while ((end = partial[i].find('\n')) != std::string::npos) {
                m_lines.push_back({at, partial[i].substr(0, end)});
                partial[i].erase(0, end + 1);
            }
            m_changed.notify_all();
        }
    }
    for (const pollfd& p : fds) {
        if (p.fd >= 0)
            ::close(p.fd);
    }
    std::lock_guard<std::mutex> l(m_mutex);
    m_ended = true;
    m_changed.notify_all();
}

double TimedProcess::WaitForLine(const std::string& text, double timeoutSec)
{
    std::unique_lock<std::mutex> l(m_mutex);
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(timeoutSec));
    // Kept across wake-ups, so each line is searched once. An index stays valid when m_lines
    // reallocates while the wait has released the mutex.
    size_t seen = 0;
    for (;;) {
        for (; seen < m_lines.size(); ++seen) {
            if (m_lines[seen].text.find(text) != std::string::npos)
                return m_lines[seen].at;
        }
        if (m_ended || m_changed.wait_until(l, deadline) == std::cv_status::timeout) {
            // Lines may have arrived just as the wait timed out, so the rest is searched before
            // giving up.
            for (; seen < m_lines.size(); ++seen) {
                if (m_lines[seen].text.find(text) != std::string::npos)
                    return m_lines[seen].at;
            }
            return -1;
        }
    }
}

int TimedProcess::CountLines(const std::string& text)
{
    std::lock_guard<std::mutex> l(m_mutex);
    int n = 0;
    for (const Line& line : m_lines)
        n += line.text.find(text) != std::string::npos;
    return n;
}

std::string TimedProcess::Transcript()
{
    std::lock_guard<std::mutex> l(m_mutex);
    std::string all;
    for (const Line& line : m_lines)
        all += line.text + "\n";
    return all;
}

void TimedProcess::Reap(bool block)
{
    if (m_pid <= 0 || m_exited)
        return;
    int status = 0;
    pid_t r;
    // A signal that interrupts waitpid only causes a retry. Without blocking, a child still
    // running gives 0, which leaves m_exited false.
    while ((r = ::waitpid(m_pid, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR)
        ;
    if (r == m_pid) {
        m_exited = true;
        m_status = status;
    }
}

bool TimedProcess::Quit(double timeoutSec)
{
    if (m_pid <= 0)
        return false;
    // Stays false when the child was reaped earlier, so a second Quit returns false even after a
    // clean first one.
    bool byItself = false;
    if (!m_exited) {
        ::kill(m_pid, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(timeoutSec));
        while (!m_exited && Clock::now() < deadline) {
            Reap(false);
            if (!m_exited)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Taken before SIGKILL, so a forced end never counts as the program's own.
        byItself = m_exited;
        if (!m_exited) {
            ::kill(m_pid, SIGKILL);
            Reap(true);
        }
    }
    {
        std::unique_lock<std::mutex> l(m_mutex);
        // Waiting releases the mutex, which the reader needs to store the last lines and set
        // m_ended; only then is it told to stop.
        m_changed.wait_for(l, kStreamsGrace, [this] { return m_ended; });
        m_stop = true;
    }
    if (m_reader.joinable())
        m_reader.join();
    return byItself && WIFEXITED(m_status) && WEXITSTATUS(m_status) == 0;
}
