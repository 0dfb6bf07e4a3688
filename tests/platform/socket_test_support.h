// Helpers of the local socket tests: a private temporary folder, a server
// on its own thread, and a forked child that runs under another user's uid.
#pragma once

#include "platform/message_server.h"

#include <functional>
#include <string>
#include <thread>

// A fresh folder below /tmp (short enough for socket addresses), mode 0700,
// removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A MessageServer listening on path, run on a thread until destroyed.
class ServerThread {
public:
    ServerThread(const std::string& path, vbplatform::MessageServer::Handler handler);
    ~ServerThread();
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;
    int listenResult() const { return listenResult_; }
    vbplatform::MessageServer& server() { return server_; }

private:
    vbplatform::MessageServer server_;
    int listenResult_;
    std::thread thread_;
};

// True when the process can run a child under another uid (it is root
// and the uid of "nobody" can be taken).
bool CanRunAsOtherUser();

// Forks a child that takes the effective uid of "nobody" (65534) while
// keeping file-system access as now (fsuid), so only the socket peer check
// can tell it apart, runs body and exits with body's result. Returns the
// child's exit status, or -1 when it could not run.
int RunAsOtherUser(const std::function<int()>& body);
// The same in two steps: the child's pid (-1 on failure), then its status.
int ForkAsOtherUser(const std::function<int()>& body);
int WaitChild(int pid);
