// velbrook-overlay-companion: serves the overlay socket of the running
// user's client and shows gate file states as file-manager emblems.
// Usage: velbrook-overlay-companion [--log FILE]
#include "OverlayCompanion.h"

#include "platform/local_socket_dir.h"
#include "platform/message_server.h"
#include "platform/overlay_port.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

// Exit status is 2 for bad arguments, 1 when setup or listening fails, and 0 after serving ends or
// when another companion already holds the socket.
int main(int argc, char** argv)
{
    std::string logPath;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // As the last argument, --log has no file name to take and falls through to the usage
        // message.
        if (arg == "--log" && i + 1 < argc) {
            logPath = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--log FILE]\n", argv[0]);
            return 2;
        }
    }
    // Writing to a client that has hung up then fails with EPIPE instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Hold no folder of the client's busy.
    if (::chdir("/") != 0)
        return 1;

    std::FILE* log = nullptr;
    if (!logPath.empty()) {
        log = std::fopen(logPath.c_str(), "a");
        if (log == nullptr) {
            std::fprintf(stderr, "cannot open %s: %s\n", logPath.c_str(), std::strerror(errno));
            return 1;
        }
    }

    // The inner scope destroys the companion and server before the log is closed, as the companion
    // keeps the raw FILE pointer.
    int status = 0;
    {
        vbplatform::MessageServer server;
        companion::OverlayCompanion companion(server, log);
        const int err = server.Listen(vbplatform::kOverlayPortName);
        // EINVAL alone does not name the cause, so the empty socket folder is checked too; any
        // other EINVAL gets the generic message below.
        if (err == EINVAL && vbplatform::LocalSocketDir().empty()) {
            companion.Note("cannot listen: no private socket folder (it must be ours, mode 0700)");
            status = 1;
        } else if (err == EADDRINUSE) {
            // Another companion of this user serves already: nothing to do.
            companion.Note("already served");
        } else if (err != 0) {
            companion.Note(std::string("cannot listen: ") + std::strerror(err));
            status = 1;
        } else {
            companion.Note("listening on " + server.Path());
            // Both callbacks capture companion by reference, which holds because it outlives this
            // call. A quit request reaches server.Stop() through Handle.
            server.Run([&](int32_t id, const std::string& payload) { return companion.Handle(id, payload); },
                       [&](const std::string& line) { companion.Note(line); });
            companion.Note("quit");
        }
    }
    if (log != nullptr)
        std::fclose(log);
    return status;
}
