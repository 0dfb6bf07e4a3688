#include "socket_test_support.h"

#include <cstdlib>
#include <cstring>

#include <ftw.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return ::remove(path);
}

}  // namespace

TempDir::TempDir()
{
    char tmpl[] = "/tmp/vbsockXXXXXX";
    const char* made = ::mkdtemp(tmpl);
    path_ = made != nullptr ? made : "";
}

TempDir::~TempDir()
{
    if (!path_.empty())
        ::nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

ServerThread::ServerThread(const std::string& path, vbplatform::MessageServer::Handler handler)
    : listenResult_(server_.ListenPath(path))
{
    if (listenResult_ == 0)
        thread_ = std::thread([this, handler] { server_.Run(handler); });
}

ServerThread::~ServerThread()
{
    server_.Stop();
    if (thread_.joinable())
        thread_.join();
}

bool CanRunAsOtherUser()
{
    // Root alone is not enough: in a user namespace "nobody" may be unmapped.
    static const bool can = ::geteuid() == 0 && RunAsOtherUser([] { return 0; }) == 0;
    return can;
}

int ForkAsOtherUser(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Raw calls: this thread is the child's only one.
        if (::syscall(SYS_setresuid, -1, 65534, -1) != 0)
            ::_exit(120);
        // A change of the euid also moved the fsuid; put it back, so the
        // child can still reach the private folder.
        ::syscall(SYS_setfsuid, 0);
        if (::geteuid() != 65534)
            ::_exit(121);
        ::_exit(body());
    }
    return pid;
}

int WaitChild(int pid)
{
    if (pid < 0)
        return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

int RunAsOtherUser(const std::function<int()>& body)
{
    return WaitChild(ForkAsOtherUser(body));
}
