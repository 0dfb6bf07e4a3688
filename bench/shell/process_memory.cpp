/*
 * Adds up memory figures read as text from /proc over a whole process tree. One pass maps each pid
 * to its parent, the tree is grown outward from the root, and then each member's smaps_rollup is
 * read. Processes may come and go between these steps, so a file or field that is absent yields -1
 * instead of stopping the sum.
 */
#include "process_memory.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// The value in KiB of a "Name:   N kB" line of a /proc file; -1 when absent.
long KiBField(const std::string& path, const char* name)
{
    std::ifstream in(path);
    std::string line;
    const size_t n = std::strlen(name);
    while (std::getline(in, line)) {
        // The colon must follow the name directly, so asking for Pss does not match a Pss_Anon
        // line.
        if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':')
            return std::strtol(line.c_str() + n + 1, nullptr, 10);
    }
    return -1;
}

// The parent of every process now running.
std::map<pid_t, pid_t> Parents()
{
    std::map<pid_t, pid_t> parents;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return parents;
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Entries that are not processes, such as self or meminfo, leave end on a letter and are
        // skipped.
        if (pid <= 0 || *end != '\0')
            continue;
        std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
        std::string stat;
        std::getline(in, stat);
        // "pid (comm) state ppid ...": the name may hold spaces and brackets.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2)
            parents[static_cast<pid_t>(pid)] = static_cast<pid_t>(ppid);
    }
    ::closedir(proc);
    return parents;
}

}  // namespace

long StatusKiB(pid_t pid, const char* field)
{
    return KiBField("/proc/" + std::to_string(pid) + "/status", field);
}

ProcessTreeMemory TreeMemory(pid_t root)
{
    const std::map<pid_t, pid_t> parents = Parents();
    std::vector<pid_t> tree{root};
    // The list grows while it is walked, hence the index: if 10 started 11 and 11 started 12, root
    // 10 gives 10, 11, 12.
    for (size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [pid, ppid] : parents) {
            if (ppid == tree[i])
                tree.push_back(pid);
        }
    }
    ProcessTreeMemory m;
    for (pid_t pid : tree) {
        const std::string rollup = "/proc/" + std::to_string(pid) + "/smaps_rollup";
        const long anonymous = KiBField(rollup, "Pss_Anon");
        const long shared = KiBField(rollup, "Pss_Shmem");
        if (anonymous < 0 || shared < 0)
            continue;  // gone meanwhile
        ++m.processes;
        m.ownKiB += anonymous + shared;
    }
    return m;
}
