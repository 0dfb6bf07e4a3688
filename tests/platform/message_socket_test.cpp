/*
 * Clients and servers exchange framed messages over Unix sockets in temporary folders. Most tests
 * run a server on a second thread, connect a port to its path and check the kind of reply, the
 * bytes and whether the port is still usable. Raw sockets stand in where a peer has to misbehave,
 * split its writes or never answer. Tests that need a peer under another user fork a child and
 * skip without root. Time checks use wide upper bounds, so a slow machine does not fail them.
 */
#include "socket_test_support.h"

#include "platform/cancel_signal.h"
#include "platform/local_socket_dir.h"
#include "platform/message_frame.h"
#include "platform/message_port.h"
#include "platform/message_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace vbplatform;
using Clock = std::chrono::steady_clock;

namespace {

// Rounds down to whole milliseconds, one reason why the lower bounds in the tests sit a little
// below the time-outs they check.
long long MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

sockaddr_un AddressOf(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The extra byte is the terminating NUL, so the path must be shorter than sun_path by at least
    // one.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

// A raw connection that sends one request frame and reads until the
// server answers or closes: 0 when it was closed (or reset) without an
// answer, 12 when it answered.
int ConnectSendRead(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un addr = AddressOf(path);
    // 10 keeps "could not connect at all" apart from a server that took the connection and then
    // dropped it.
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return 10;
    const std::string frame = EncodeFrame(1, "x");
    // The server may close before the request is written. MSG_NOSIGNAL turns that into an error
    // return instead of a SIGPIPE that would end the process, and it counts as closed without an
    // answer.
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
        ::close(fd);
        return 0;
    }
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return n > 0 ? 12 : 0;
}

MessageServer::Answer Data(const std::string& s)
{
    return {MessageServer::Answer::Data, s};
}

}  // namespace

// The runtime folder is used only when it is an absolute path; unset, empty and relative values
// all lead to the folder in /tmp that carries the uid.
TEST(LocalSocketDir, FolderFromRuntimeDirOrPerUserFallback)
{
    EXPECT_EQ(PrivateSocketDirFor("/run/user/1000", 1000), "/run/user/1000/velbrook");
    EXPECT_EQ(PrivateSocketDirFor(nullptr, 1000), "/tmp/velbrook-1000");
    EXPECT_EQ(PrivateSocketDirFor("", 7), "/tmp/velbrook-7");
    EXPECT_EQ(PrivateSocketDirFor("relative", 7), "/tmp/velbrook-7");
}

// 0 means the folder is private and usable; otherwise the result is an errno value that tells what
// is wrong with it.
TEST(LocalSocketDir, MakesPrivateFolderAndRefusesOpenForeignOrFalseOnes)
{
    TempDir tmp;
    const std::string dir = tmp.path() + "/sock";
    ASSERT_EQ(EnsurePrivateDir(dir), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(EnsurePrivateDir(dir), 0) << "an existing private folder is fine";

    const std::string open = tmp.path() + "/open";
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    // The umask can take bits away from mkdir()'s mode but not from chmod()'s, so the open mode is
    // set separately.
    ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
    EXPECT_EQ(EnsurePrivateDir(open), EPERM);

    const std::string link = tmp.path() + "/link";
    ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
    // The link is refused although it leads to the very folder accepted above.
    EXPECT_EQ(EnsurePrivateDir(link), ENOTDIR);

    const std::string file = tmp.path() + "/file";
    std::fclose(std::fopen(file.c_str(), "w"));
    EXPECT_EQ(EnsurePrivateDir(file), ENOTDIR);
    EXPECT_EQ(EnsurePrivateDir("relative/dir"), EINVAL);

    // Giving a folder to another user needs root, so this case runs only then. Its mode is 0700,
    // which leaves the owner as the sole reason for the refusal.
    if (::geteuid() == 0) {
        const std::string foreign = tmp.path() + "/foreign";
        ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_EQ(EnsurePrivateDir(foreign), EPERM);
    }
}

TEST(LocalSocketDir, SocketPathRefusesNamesThatLeaveTheFolderOrDoNotFit)
{
    // A runtime folder of the test's own. (No other thread runs here to
    // read the environment meanwhile.)
    TempDir runtime;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Copied before setenv(), which may invalidate the text that getenv() pointed to. Afterwards
    // the old pointer is only compared with null.
    const std::string saved = old != nullptr ? old : "";
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);

    for (const char* bad : {"", ".", "..", "a/b", "/abs"})
        EXPECT_EQ(LocalSocketPath(bad), "") << bad;
    // 200 characters are more than a Unix socket address can hold, 108 bytes on Linux.
    EXPECT_EQ(LocalSocketPath(std::string(200, 'n')), "");
    EXPECT_EQ(LocalSocketDir(), runtime.path() + "/velbrook");
    EXPECT_EQ(LocalSocketPath("name"), runtime.path() + "/velbrook/name");
    // Made private; once others can enter it, it is refused.
    ::chmod((runtime.path() + "/velbrook").c_str(), 0750);
    EXPECT_EQ(LocalSocketDir(), "");
    EXPECT_EQ(LocalSocketPath("name"), "");

    // A variable that was unset is removed again rather than left empty, so later tests find the
    // environment as it was.
    if (old != nullptr)
        ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

// TakeFrame() answers 1 when it took a frame off the front of the buffer, 0 when more bytes are
// needed and -1 when the bytes can never become a valid frame.
TEST(MessageFrame, TakesWholeFramesOnlyAndRefusesForeignBytes)
{
    // Two frames in one buffer come out one at a time and in order. The negative id and the empty
    // payload must survive the trip.
    std::string buf = EncodeFrame(-5, "abc") + EncodeFrame(7, "");
    int32_t id = 0;
    std::string payload;
    ASSERT_EQ(TakeFrame(buf, id, payload), 1);
    EXPECT_EQ(id, -5);
    EXPECT_EQ(payload, "abc");
    ASSERT_EQ(TakeFrame(buf, id, payload), 1);
    EXPECT_EQ(id, 7);
    EXPECT_EQ(payload, "");
    EXPECT_TRUE(buf.empty());

    std::string part = EncodeFrame(1, "hello").substr(0, 14);
    EXPECT_EQ(TakeFrame(part, id, payload), 0);
    // Two bytes that agree with the start of a frame may still grow into one, so the answer is
    // "more needed" and not a refusal.
    std::string head = "VB";
    EXPECT_EQ(TakeFrame(head, id, payload), 0);
    std::string foreign = "GET / HTTP/1.1\r\n";
    EXPECT_EQ(TakeFrame(foreign, id, payload), -1);
    std::string huge = EncodeFrame(1, "");
    huge[8] = '\x7f';  // length far above the limit
    EXPECT_EQ(TakeFrame(huge, id, payload), -1);
}

// The request text selects the answer: bytes, an explicit empty answer, or none at all. The port
// has to tell the last two apart, since only silence uses up the receive time-out and ends the
// port.
TEST(MessagePort, RepliesWithBytesEmptyOrNothing)
{
    TempDir tmp;
    const std::string path = tmp.path() + "/port";
    // Atomic because the handler writes it on the server's thread while the test reads it here.
    std::atomic<int> lastId{0};
    ServerThread server(path, [&](int32_t id, const std::string& data) {
        lastId = id;
        if (data == "empty")
            return MessageServer::Answer{MessageServer::Answer::Empty, {}};
        if (data == "silent")
            return MessageServer::Answer{};
        return Data("echo:" + data);
    });
    ASSERT_EQ(server.listenResult(), 0);

    auto port = MessagePort::ConnectPath(path);
    ASSERT_NE(port, nullptr);
    EXPECT_TRUE(port->IsValid());
    std::string reply;
    // After the id and the data come the send time-out and the receive time-out, both in
    // milliseconds.
    EXPECT_EQ(port->Send(41, "one", 0, 30000, &reply), MessagePort::Reply::Data);
    EXPECT_EQ(reply, "echo:one");
    EXPECT_EQ(lastId.load(), 41);
    EXPECT_EQ(port->Send(42, "empty", 0, 30000, &reply), MessagePort::Reply::Empty);
    EXPECT_TRUE(port->IsValid());

    const auto start = Clock::now();
    EXPECT_EQ(port->Send(43, "silent", 0, 100, &reply), MessagePort::Reply::None);
    // The time-out is 100 ms; 90 leaves room for rounding and still proves that the call waited.
    EXPECT_GE(MsSince(start), 90);
    EXPECT_FALSE(port->IsValid()) << "a time-out leaves the port unusable";
    // The server would answer "one" at once, so the missing reply comes from the port, which stays
    // unusable after its time-out.
    EXPECT_EQ(port->Send(44, "one", 0, 5000, &reply), MessagePort::Reply::None);

    // Only the old connection was lost; a new one to the same server works.
    auto again = MessagePort::ConnectPath(path);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->Send(45, "two", 0, 30000, &reply), MessagePort::Reply::Data);
    EXPECT_EQ(reply, "echo:two");
}

TEST(MessagePort, CancelEndsTheReceiveWaitEarly)
{
    TempDir tmp;
    const std::string path = tmp.path() + "/port";
    // The request has been written once the server holds it; the sender is
    // then waiting for the answer that never comes.
    std::promise<void> received;
    ServerThread server(path, [&received](int32_t, const std::string&) {
        // A promise can be fulfilled only once, so this handler is good for a single request.
        received.set_value();
        return MessageServer::Answer{};
    });
    ASSERT_EQ(server.listenResult(), 0);
    auto port = MessagePort::ConnectPath(path);
    ASSERT_NE(port, nullptr);
    CancelSignal cancel;
    std::thread canceller([&] {
        // Waiting for the server to hold the request makes sure the cancel hits the receive wait
        // and not the sending before it.
        received.get_future().wait();
        cancel.Cancel();
    });
    const auto start = Clock::now();
    // Without a cancel this would last 100 seconds. The reply pointer may be null when the caller
    // does not want the bytes.
    EXPECT_EQ(port->Send(1, "x", 0, 100000, nullptr, &cancel), MessagePort::Reply::None);
    canceller.join();
    EXPECT_LT(MsSince(start), 30000) << "far below the receive time-out";
    EXPECT_FALSE(port->IsValid());
}

TEST(MessagePort, SendTimeoutZeroFailsWhenTheRequestCannotBeWrittenAtOnce)
{
    TempDir tmp;
    const std::string path = tmp.path() + "/stuck";
    // A listener that never reads: the request stays in the socket buffers.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un addr = AddressOf(path);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    // The backlog lets connections complete although nothing calls accept(), so both ports below
    // connect and then find no reader.
    ASSERT_EQ(::listen(listener, 4), 0);
    auto port = MessagePort::ConnectPath(path);
    ASSERT_NE(port, nullptr);
    // The largest payload a frame may have, meant to be more than the socket buffers take while
    // nobody reads.
    const std::string big(kMaxFramePayload, 'b');
    const auto start = Clock::now();
    // A send time-out of 0 gives up as soon as the request no longer fits, without going on to the
    // 100 second wait for an answer.
    EXPECT_EQ(port->Send(1, big, 0, 100000, nullptr), MessagePort::Reply::None);
    EXPECT_LT(MsSince(start), 30000) << "far below the receive time-out";
    EXPECT_FALSE(port->IsValid());

    auto second = MessagePort::ConnectPath(path);
    ASSERT_NE(second, nullptr);
    const auto waited = Clock::now();
    EXPECT_EQ(second->Send(2, big, 80, 100000, nullptr), MessagePort::Reply::None);
    // The send time-out is 80 ms, checked with 10 ms to spare.
    EXPECT_GE(MsSince(waited), 70) << "a send time-out above 0 waits for room";
    EXPECT_EQ(port->Send(3, std::string(kMaxFramePayload + 1, 'x'), 0, 10, nullptr), MessagePort::Reply::None);
    ::close(listener);
}

TEST(MessagePort, NoServerMeansNoPortAndAClosedServerAnInvalidOne)
{
    TempDir tmp;
    const std::string path = tmp.path() + "/port";
    EXPECT_EQ(MessagePort::ConnectPath(path), nullptr);
    // Declared outside the block so that the port outlives the server it was connected to.
    std::unique_ptr<MessagePort> port;
    {
        // The handler is never used: IsValid() has to notice the closed end without a request
        // being sent.
        ServerThread server(path, [](int32_t, const std::string&) { return Data("0"); });
        ASSERT_EQ(server.listenResult(), 0);
        port = MessagePort::ConnectPath(path);
        ASSERT_NE(port, nullptr);
        EXPECT_TRUE(port->IsValid());
    }
    EXPECT_FALSE(port->IsValid()) << "the server's end was closed";
    EXPECT_EQ(MessagePort::ConnectPath(path), nullptr) << "its socket file went with it";
}

// An existing path has three outcomes: a live server keeps it, a socket nobody listens on is
// replaced, and any other file is left alone with an error.
TEST(MessageServer, ListenRefusesALiveServerAndReplacesAStaleSocket)
{
    TempDir tmp;
    const std::string path = tmp.path() + "/port";
    {
        ServerThread first(path, [](int32_t, const std::string&) { return Data("first"); });
        ASSERT_EQ(first.listenResult(), 0);
        MessageServer second;
        EXPECT_EQ(second.ListenPath(path), EADDRINUSE);
        auto port = MessagePort::ConnectPath(path);
        std::string reply;
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(port->Send(1, "x", 0, 30000, &reply), MessagePort::Reply::Data);
        EXPECT_EQ(reply, "first") << "the refused server did not take over";
    }
    // A socket file that nobody serves any more.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un addr = AddressOf(path);
    // bind() creates the socket file and close() leaves it behind, which gives a path with no
    // listener. The bind works only because the first server removed its own file when its block
    // ended.
    ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(stale);
    ServerThread replacing(path, [](int32_t, const std::string&) { return Data("new"); });
    EXPECT_EQ(replacing.listenResult(), 0);

    const std::string file = tmp.path() + "/plain";
    std::fclose(std::fopen(file.c_str(), "w"));
    MessageServer onFile;
    EXPECT_EQ(onFile.ListenPath(file), EEXIST) << "never removes what is not a socket";
}

TEST(MessageServer, ServesFramesJoinedOrSplitAcrossWrites)
{
    TempDir tmp;
    const std::string path = tmp.path() + "/port";
    ServerThread server(path, [](int32_t, const std::string& data) { return Data("re:" + data); });
    ASSERT_EQ(server.listenResult(), 0);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un addr = AddressOf(path);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    // Two whole frames and the head of a third in one write; the third's
    // rest only once the first two are answered, so the server has read
    // that head before the rest exists.
    const std::string split = EncodeFrame(3, "cc");
    // Five bytes are less than a whole frame, so the server must keep them until the rest arrives.
    const std::string first = EncodeFrame(1, "a") + EncodeFrame(2, "b") + split.substr(0, 5);
    ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
    // Answers are expected in the order of the requests, each under its request's id.
    const std::string answered = EncodeFrame(1, "re:a") + EncodeFrame(2, "re:b");
    const std::string want = answered + EncodeFrame(3, "re:cc");
    std::string got;
    char buf[256];
    auto readUpTo = [&](size_t size) {
        while (got.size() < size) {
            // Asks for no more than is still missing, so the first call cannot swallow bytes that
            // belong to the later comparison. A closed or failed connection ends the loop, and the
            // comparison then shows what was lacking.
            const ssize_t n = ::read(fd, buf, std::min(sizeof buf, size - got.size()));
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
    };
    readUpTo(answered.size());
    EXPECT_EQ(got, answered);
    // Sending resumes at byte 5, exactly where the first write stopped; the two parts together are
    // frame 3.
    ASSERT_EQ(::send(fd, split.data() + 5, split.size() - 5, MSG_NOSIGNAL), static_cast<ssize_t>(split.size() - 5));
    readUpTo(want.size());
    ::close(fd);
    EXPECT_EQ(got, want);
}

TEST(MessageServer, DropsForeignFramingAndEndsWhenItsSocketIsTakenAway)
{
    TempDir tmp;
    const std::string path = tmp.path() + "/port";
    std::atomic<int> calls{0};
    MessageServer server;
    ASSERT_EQ(server.ListenPath(path), 0);
    // Run() is called on a plain thread because it has to return by itself once the socket file is
    // gone; nothing here asks it to stop.
    std::thread runner([&] {
        server.Run([&](int32_t, const std::string&) {
            ++calls;
            return Data("0");
        });
    });
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un addr = AddressOf(path);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    const char junk[] = "GET / HTTP/1.0\r\n\r\n";
    // The array's terminating NUL is left out, so only the text is sent.
    ASSERT_GT(::send(fd, junk, sizeof junk - 1, MSG_NOSIGNAL), 0);
    char buf[16];
    // 0 is end of file: the server closed the connection and wrote nothing.
    EXPECT_EQ(::read(fd, buf, sizeof buf), 0) << "closed without an answer";
    ::close(fd);
    // The foreign bytes never reached the handler.
    EXPECT_EQ(calls.load(), 0);

    ::unlink(path.c_str());
    const auto start = Clock::now();
    runner.join();  // within the idle check interval
    // The bound is generous; what counts is that the join returns at all after the file was
    // removed.
    EXPECT_LT(MsSince(start), 30000);
}

TEST(MessageServer, RefusesAPeerOfAnotherUser)
{
    if (!CanRunAsOtherUser())
        GTEST_SKIP() << "needs root to run a peer under another uid";
    TempDir tmp;
    const std::string path = tmp.path() + "/port";
    std::atomic<int> calls{0};
    ServerThread server(path, [&](int32_t, const std::string&) {
        ++calls;
        return Data("0");
    });
    ASSERT_EQ(server.listenResult(), 0);
    // 0 means connected but dropped without an answer. A 10 would mean the peer never got through
    // to the server, which would prove nothing about the refusal.
    EXPECT_EQ(RunAsOtherUser([&] { return ConnectSendRead(path); }), 0);
    EXPECT_EQ(calls.load(), 0);
    // The same exchange under our own uid shows that the server survived the refusal and that the
    // uid made the difference.
    EXPECT_EQ(ConnectSendRead(path), 12) << "our own user is still served";
    EXPECT_EQ(calls.load(), 1);
}

TEST(MessagePort, RefusesAServerOfAnotherUser)
{
    if (!CanRunAsOtherUser())
        GTEST_SKIP() << "needs root to run a server under another uid";
    TempDir tmp;
    const std::string path = tmp.path() + "/port";
    // Two pipes keep the processes in step: the child reports on the first that it is listening,
    // then waits on the second until the parent has tried to connect.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const int child = ForkAsOtherUser([&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un addr = AddressOf(path);
        // The child's results 3 and 4 tell a failed listen from a failed handshake when the parent
        // collects them below.
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)
            return 3;
        char c = 'r';
        if (::write(ready[1], &c, 1) != 1 || ::read(release[0], &c, 1) != 1)
            return 4;
        return 0;
    });
    ASSERT_GT(child, 0);
    char c = 0;
    // Blocks until the child listens. Without this the null port below could simply mean that no
    // server was there yet.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(MessagePort::ConnectPath(path), nullptr);
    // Lets the child go only after the attempt, so its socket was still open at that time.
    ASSERT_EQ(::write(release[1], &c, 1), 1);
    // Reaps the child and confirms that it passed each of its steps.
    EXPECT_EQ(WaitChild(child), 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        ::close(fd);
}
