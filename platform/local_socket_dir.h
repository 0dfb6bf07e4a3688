// Where the client's local sockets live: a folder that only the running
// user can enter (mode 0700, owned by the effective uid), never a name in
// a namespace other users share.
#ifndef VELBROOK_PLATFORM_LOCAL_SOCKET_DIR_H
#define VELBROOK_PLATFORM_LOCAL_SOCKET_DIR_H

#include <string>

namespace vbplatform {

// Makes path (mode 0700) when it is missing, then checks it: a real folder
// (not a symbolic link), owned by the effective uid, no group or other
// permission bits. 0 when usable, else an errno value (EPERM when it
// belongs to another user or is open to others, ENOTDIR when it is not a
// folder).
int EnsurePrivateDir(const std::string& path);

// The folder for a given runtime folder: runtimeDir + "/velbrook" when
// runtimeDir is set and absolute, else "/tmp/velbrook-<uid>".
std::string PrivateSocketDirFor(const char* runtimeDir, unsigned uid);

// The folder from $XDG_RUNTIME_DIR and the effective uid, made and checked
// with EnsurePrivateDir. Empty when it cannot be used.
std::string LocalSocketDir();

// The socket path of a name in LocalSocketDir(). Empty when the folder is
// not usable, the name is empty, ".", "..", holds a "/" or a NUL, or the
// path does not fit a Unix socket address.
std::string LocalSocketPath(const std::string& name);

// True when path fits into a Unix socket address.
bool FitsSocketAddress(const std::string& path);

}  // namespace vbplatform

#endif
