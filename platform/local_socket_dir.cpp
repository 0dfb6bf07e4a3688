/*
 * Chooses, creates and checks the socket folder, then builds paths in it. LocalSocketPath filters
 * the name, asks LocalSocketDir for the folder, which is checked anew on each call, and drops a
 * path that is too long. LocalSocketDir and LocalSocketPath report failure as an empty string, so
 * callers must test for it.
 */
#include "platform/local_socket_dir.h"

#include <cerrno>
#include <cstdlib>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vbplatform {

int EnsurePrivateDir(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return EINVAL;
    // An existing entry is no error yet; the checks below decide about it. Parent folders are not
    // created.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return errno;
    struct stat st {};
    // lstat does not follow a symbolic link, so a link to a folder fails the S_ISDIR test.
    if (::lstat(path.c_str(), &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    // Someone else's folder, or one others can enter, could hold a socket
    // planted by them: refuse rather than repair.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return EPERM;
    return 0;
}

std::string PrivateSocketDirFor(const char* runtimeDir, unsigned uid)
{
    if (runtimeDir != nullptr && runtimeDir[0] == '/')
        return std::string(runtimeDir) + "/velbrook";
    return "/tmp/velbrook-" + std::to_string(uid);
}

std::string LocalSocketDir()
{
    const std::string dir = PrivateSocketDirFor(std::getenv("XDG_RUNTIME_DIR"), ::geteuid());
    return EnsurePrivateDir(dir) == 0 ? dir : std::string();
}

bool FitsSocketAddress(const std::string& path)
{
    // Strictly less, to leave room for the ending NUL.
    return !path.empty() && path.size() < sizeof(sockaddr_un{}.sun_path);
}

std::string LocalSocketPath(const std::string& name)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return std::string();
    const std::string dir = LocalSocketDir();
    if (dir.empty())
        return std::string();
    const std::string path = dir + "/" + name;
    return FitsSocketAddress(path) ? path : std::string();
}

}  // namespace vbplatform
