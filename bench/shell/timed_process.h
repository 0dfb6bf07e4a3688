// One run of the client program for timing it: started with an environment
// of its own, its standard output and debug stream read on a thread of
// their own (so neither pipe ever fills while the benchmark sleeps or makes
// requests), every line stamped by the wall clock as it arrives, and quit
// as the system asks a program to quit (SIGTERM). The tests' reader
// (ProgramOutput) reads on the event loop and stamps nothing.
#ifndef VELBROOK_BENCH_SHELL_TIMED_PROCESS_H
#define VELBROOK_BENCH_SHELL_TIMED_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TimedProcess {
public:
    TimedProcess() = default;
    ~TimedProcess();
    TimedProcess(const TimedProcess&) = delete;
    TimedProcess& operator=(const TimedProcess&) = delete;

    // Starts the program (no arguments); the clock starts just before.
    bool Start(const std::string& program, const std::vector<std::string>& env);
    pid_t pid() const { return m_pid; }

    // Seconds from the start to the first line (either stream) that holds
    // text; -1 when none came within timeoutSec or both streams ended.
    double WaitForLine(const std::string& text, double timeoutSec);
    // How many lines so far hold text.
    int CountLines(const std::string& text);
    // Every line so far, for a report of what went wrong.
    std::string Transcript();

    // SIGTERM, then waits up to timeoutSec for the exit (SIGKILL after
    // that). True when the program ended by itself with status 0.
    bool Quit(double timeoutSec);

private:
    using Clock = std::chrono::steady_clock;
    struct Line {
        double at;  // seconds since the start
        std::string text;
    };
    void Read(int outFd, int errFd);
    void Reap(bool block);

    pid_t m_pid = -1;
    int m_status = 0;
    bool m_exited = false;
    Clock::time_point m_start;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Line> m_lines;  // guarded by m_mutex
    bool m_ended = false;       // both streams closed; guarded by m_mutex
    bool m_stop = false;        // guarded by m_mutex
};

#endif
