// The companion program run as its own process, over its real socket in a
// private runtime folder of the test.
#include "socket_test_support.h"

#include "platform/local_socket_dir.h"
#include "platform/message_frame.h"
#include "platform/message_port.h"
#include "platform/overlay_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare environ, so the headers above need not do it.
extern char** environ;

using namespace vbplatform;
using Clock = std::chrono::steady_clock;

namespace {

// Owns one child process. The constructor spawns it, WaitExit polls for its end, and the
// destructor kills and reaps a child that is still there, so a failed assertion leaves no
// companion running. pid_ is positive only while there is a child to reap.
class CompanionProcess {
public:
    // Runs the companion with XDG_RUNTIME_DIR=runtimeDir and its request log.
    CompanionProcess(const std::string& runtimeDir, const std::string& log)
    {
        std::vector<std::string> env;
        // The inherited XDG_RUNTIME_DIR is left out, so the child sees one value for it, the
        // test's own. 16 is the length of the name with its equals sign.
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0)
                env.emplace_back(*e);
        }
        env.push_back("XDG_RUNTIME_DIR=" + runtimeDir);
        // envp points into the strings of env, so it is built only after the last push_back.
        // Growing env later could move the strings and leave the pointers dangling.
        std::vector<char*> envp;
        for (std::string& s : env)
            envp.push_back(s.data());
        // posix_spawn gets no length; the null pointer ends the array.
        envp.push_back(nullptr);
        std::string program = COMPANION_PATH;
        std::string logOpt = "--log";
        std::string logPath = log;
        char* argv[] = {program.data(), logOpt.data(), logPath.data(), nullptr};
        // posix_spawn returns an error number and may leave pid_ unspecified on failure, hence the
        // reset to -1.
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
            pid_ = -1;
    }
    ~CompanionProcess()
    {
        // The test for a positive value matters: kill with -1 would signal every process the test
        // is allowed to signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The exit code within timeoutMs, else -1 (still running).
    int WaitExit(int timeoutMs)
    {
        // A steady clock keeps the deadline right when the system time is changed during the wait.
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (pid_ > 0) {
            int status = 0;
            // WNOHANG makes waitpid return 0 at once while the child runs. It comes before the
            // deadline check, so even a timeout of 0 polls once.
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                // Once reaped, the number may be given to another process, so the destructor must
                // not use it again.
                pid_ = -1;
                // Death by a signal becomes 128 plus its number, as in a shell: SIGKILL (9) gives
                // 137. A crash therefore can't pass for exit code 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (Clock::now() > end)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Reached without a child: the spawn failed, or an earlier call already collected the exit
        // code, which is handed out once.
        return -1;
    }

private:
    pid_t pid_ = -1;
};

// A file that can't be opened reads as empty text, so this also serves in failure messages before
// a log exists.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Keeps the log lines that start with "request " and drops others, such as the "note" lines. rfind
// with position 0 compares only at the start of the line.
std::vector<std::string> RequestLines(const std::string& log)
{
    std::vector<std::string> out;
    std::istringstream in(ReadAll(log));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("request ", 0) == 0)
            out.push_back(line);
    }
    return out;
}

// The constructor returns before the companion is listening, so connecting is retried every 5 ms.
// Null means the time ran out.
std::unique_ptr<MessagePort> WaitForPort(const std::string& path, int timeoutMs)
{
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
        if (auto port = MessagePort::ConnectPath(path))
            return port;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return nullptr;
}

std::string Ask(MessagePort& port, int32_t id, const std::string& json)
{
    std::string reply;
    const MessagePort::Reply r = port.Send(id, json, 0, 120000, &reply);
    return r == MessagePort::Reply::Data ? reply : r == MessagePort::Reply::Empty ? "<empty>" : "<none>";
}

class CompanionProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With an empty path the names below would start at the file system's root, as in "/run".
        ASSERT_FALSE(tmp_.path().empty());
        runtime_ = tmp_.path() + "/run";
        ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
        // The companion is told only the runtime folder, so the tests connect only if it arrives
        // at this same path by itself.
        socket_ = PrivateSocketDirFor(runtime_.c_str(), ::geteuid()) + "/" + kOverlayPortName;
        log_ = tmp_.path() + "/requests.log";
    }
    TempDir tmp_;
    std::string runtime_;
    std::string socket_;
    std::string log_;
};

}  // namespace

// Sends accepted and refused requests over one connection, then compares the log line by line. The
// refused ones must leave the connection usable, since the quit request comes last on the same
// port.
TEST_F(CompanionProcessTest, AnswersLogsEveryRequestAndQuitsOn256)
{
    const std::string file = tmp_.path() + "/gate/a.txt";
    ::mkdir((tmp_.path() + "/gate").c_str(), 0700);
    std::fclose(std::fopen(file.c_str(), "w"));

    CompanionProcess companion(runtime_, log_);
    auto port = WaitForPort(socket_, 120000);
    ASSERT_NE(port, nullptr) << ReadAll(log_);
    EXPECT_EQ(Ask(*port, 1, R"({"msgID":0,"path":")" + tmp_.path() + R"(/gate","type":1})"), "0");
    EXPECT_EQ(Ask(*port, 2, R"({"msgID":1,"path":")" + file + R"(","type":16})"), "0");
    EXPECT_EQ(Ask(*port, 3, R"({"msgID":2,"path":"  ","type":80})"), "-2");
    EXPECT_EQ(Ask(*port, 4, R"({"msgID":3,"path":"/x","type":99})"), "-2");
    // Broken JSON with a real line feed at its end. The log must show that byte as the four
    // characters \x0a, so the request still takes up one line.
    EXPECT_EQ(Ask(*port, 5, "{\"msgID\":4,\n"), "-2");
    EXPECT_EQ(Ask(*port, 6, R"({"msgID":5,"path":"  ","type":256})"), "0");
    // Waiting for the exit before reading the log means the companion can add nothing more to it.
    EXPECT_EQ(companion.WaitExit(120000), 0) << ReadAll(log_);

    const std::vector<std::string> lines = RequestLines(log_);
    ASSERT_EQ(lines.size(), 6u) << ReadAll(log_);
    EXPECT_EQ(lines[0], "request 1 0 {\"msgID\":0,\"path\":\"" + tmp_.path() + "/gate\",\"type\":1}");
    EXPECT_EQ(lines[1], "request 2 0 {\"msgID\":1,\"path\":\"" + file + "\",\"type\":16}");
    EXPECT_EQ(lines[2], R"(request 3 -2 {"msgID":2,"path":"  ","type":80})");
    EXPECT_EQ(lines[3], R"(request 4 -2 {"msgID":3,"path":"/x","type":99})");
    EXPECT_EQ(lines[4], R"(request 5 -2 {"msgID":4,\x0a)");
    EXPECT_EQ(lines[5], R"(request 6 0 {"msgID":5,"path":"  ","type":256})");
    struct stat st {};
    EXPECT_NE(::lstat(socket_.c_str(), &st), 0) << "the socket file went with the program";
}

// The second process must end by itself with code 0, while the connection made to the first one
// before that keeps getting answers.
TEST_F(CompanionProcessTest, SecondCompanionLeavesTheFirstServing)
{
    CompanionProcess first(runtime_, log_);
    auto port = WaitForPort(socket_, 120000);
    ASSERT_NE(port, nullptr);
    CompanionProcess second(runtime_, log_);
    EXPECT_EQ(second.WaitExit(120000), 0);
    EXPECT_NE(ReadAll(log_).find("note already served"), std::string::npos);
    EXPECT_EQ(Ask(*port, 1, R"({"msgID":0,"path":"/g","type":1})"), "0");
    EXPECT_EQ(Ask(*port, 2, R"({"msgID":1,"path":"  ","type":256})"), "0");
    EXPECT_EQ(first.WaitExit(120000), 0);
}

TEST_F(CompanionProcessTest, WillNotServeFromAFolderOthersCanEnter)
{
    const std::string dir = PrivateSocketDirFor(runtime_.c_str(), ::geteuid());
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    // mkdir's mode is cut by the umask: under 077, 0755 would become 0700 and the folder would be
    // private after all. chmod sets the mode exactly.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    CompanionProcess companion(runtime_, log_);
    EXPECT_EQ(companion.WaitExit(120000), 1);
    EXPECT_NE(ReadAll(log_).find("note cannot listen"), std::string::npos) << ReadAll(log_);
}

TEST_F(CompanionProcessTest, RefusesAPeerOfAnotherUser)
{
    if (!CanRunAsOtherUser())
        GTEST_SKIP() << "needs root to run a peer under another uid";
    CompanionProcess companion(runtime_, log_);
    auto port = WaitForPort(socket_, 120000);
    ASSERT_NE(port, nullptr);
    const std::string path = socket_;
    // The result tells the outcomes apart: 10 when connecting failed, 12 when an answer came back,
    // 0 when the request was refused.
    const int child = RunAsOtherUser([&path] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            return 10;
        // A quit request is used because obeying it would show as an exit, even if no reply were
        // sent.
        const std::string frame = EncodeFrame(1, R"({"msgID":0,"path":"  ","type":256})");
        // Refused: either the send already finds the connection closed, or
        // the read does.
        if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
            return 0;
        char buf[64];
        // End of stream (0) and a read error (-1) both count as refused; only received bytes give
        // 12.
        return ::read(fd, buf, sizeof buf) > 0 ? 12 : 0;
    });
    EXPECT_EQ(child, 0) << "the other user's request got an answer";
    // Here -1 is the wanted result: the companion is still running after 200 ms.
    EXPECT_EQ(companion.WaitExit(200), -1) << "its quit request was not obeyed";
    EXPECT_TRUE(RequestLines(log_).empty());
    EXPECT_NE(ReadAll(log_).find("note refused a connection from another user"), std::string::npos);
    // The port opened earlier by the test's own user still works, so the refusal touched only the
    // other connection.
    EXPECT_EQ(Ask(*port, 2, R"({"msgID":1,"path":"  ","type":256})"), "0");
    EXPECT_EQ(companion.WaitExit(120000), 0);
}
