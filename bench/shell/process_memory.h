// What a process and the processes it started hold in memory, from /proc.
#ifndef VELBROOK_BENCH_SHELL_PROCESS_MEMORY_H
#define VELBROOK_BENCH_SHELL_PROCESS_MEMORY_H

#include <sys/types.h>

// A field of /proc/PID/status in KiB ("VmRSS", "RssAnon", "RssFile"); -1
// when it cannot be read.
long StatusKiB(pid_t pid, const char* field);

// A process with all its descendants (the browser engine's helpers): how
// many there are and the sum of their own memory: anonymous and shared
// memory pages (Pss_Anon + Pss_Shmem of /proc/PID/smaps_rollup), a page
// shared among them counted once in all. Mapped library files are left
// out: how they divide depends on whatever else on the machine maps them.
struct ProcessTreeMemory {
    int processes = 0;
    long ownKiB = 0;
};
ProcessTreeMemory TreeMemory(pid_t root);

#endif
