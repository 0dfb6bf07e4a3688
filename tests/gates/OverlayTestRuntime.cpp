// Gives the overlay test program a private runtime folder of its own
// before main runs, so its sockets never meet a companion of the user's
// desktop session.
#include <cstdlib>
#include <string>

#include <ftw.h>
#include <unistd.h>

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return ::remove(path);
}

struct PrivateRuntimeDir {
    std::string path;
    PrivateRuntimeDir()
    {
        char tmpl[] = "/tmp/vbovlXXXXXX";
        if (::mkdtemp(tmpl) != nullptr) {
            path = tmpl;
            ::setenv("XDG_RUNTIME_DIR", tmpl, 1);
        }
    }
    ~PrivateRuntimeDir()
    {
        if (!path.empty())
            ::nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
};

PrivateRuntimeDir g_runtime;

}  // namespace
