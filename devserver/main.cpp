// velbrook-devserver: the development server as a program.
#include "dev_internal.h"
#include "dev_server.h"

#include <hk_store.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <pthread.h>

using namespace velbrook::devserver;

namespace {

// Runs the development server, or edits its store directly with add-user and add-project. main
// picks the mode from the first argument, and both modes share parseArgs. serve blocks the stop
// signals, starts the server, loads the users file, prints its addresses and then sleeps in
// sigwait until it is told to stop. The exit status is 2 for a bad command line, 1 for a failure
// at work and 0 for success.
const char kUsage[] =
    "usage:\n"
    "  velbrook-devserver [--store ROOT | --store-dir DIR] [--port N] [--https] [--users FILE]\n"
    "                     [--tls-dir DIR] [--max-body BYTES] [--page-port N] [--verbose]\n"
    "  velbrook-devserver add-user (--store-dir DIR | --store ROOT --port N) USER_ID ACCOUNT TOKEN\n"
    "  velbrook-devserver add-project (--store-dir DIR | --store ROOT --port N) PROJECT_ID NAME\n"
    "Serves on 127.0.0.1 until SIGINT or SIGTERM; prints \"port N\" once it listens\n"
    "(after \"page N\" when --page-port serves the web page apart over plain HTTP).\n";

// Returns the exit status so that callers can write "return usage(...)". A null reason prints the
// usage text alone.
int usage(const char *why)
{
    if (why)
        std::fprintf(stderr, "velbrook-devserver: %s\n", why);
    std::fputs(kUsage, stderr);
    return 2;
}

// Accepts 0 to 65535 and leaves *port alone on failure. The test of *text catches "", for which
// strtol reports no leftover; "80x" fails on *end, and an overflowing number is clamped by strtol
// and fails the range test.
bool parsePort(const char *text, int *port)
{
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (!*text || *end || v < 0 || v > 65535)
        return false;
    *port = static_cast<int>(v);
    return true;
}

struct Args {
    std::string storeRoot, storeDir, usersFile, tlsDir;
    int port = 0;
    // -1 stands for "not given", because 0 is a value that --page-port accepts.
    int pagePort = -1;
    // portGiven tells an explicit "--port 0" from the default 0; addCommand depends on the
    // difference.
    bool portGiven = false, https = false, verbose = false;
    // 0 means "not given" and keeps the default from Options, so --max-body itself refuses 0.
    unsigned long long maxBody = 0;
    std::vector<std::string> rest;
};

// false with a reason on a bad option.
bool parseArgs(int argc, char **argv, int first, Args *a, std::string *why)
{
    // first is 2 after a subcommand and 1 otherwise, which skips the program name and the
    // subcommand.
    for (int i = first; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument whatever it looks like and moves i past it: in "--store --https"
        // the root becomes "--https" and HTTPS stays off.
        auto value = [&](const char *name) -> const char * {
            if (i + 1 >= argc) {
                *why = std::string(name) + " needs a value";
                return nullptr;
            }
            return argv[++i];
        };
        const char *v = nullptr;
        if (arg == "--store") {
            if (!(v = value("--store")))
                return false;
            a->storeRoot = v;
        } else if (arg == "--store-dir") {
            if (!(v = value("--store-dir")))
                return false;
            a->storeDir = v;
        } else if (arg == "--port") {
            if (!(v = value("--port")))
                return false;
            if (!parsePort(v, &a->port)) {
                *why = "--port must be 0..65535";
                return false;
            }
            a->portGiven = true;
        } else if (arg == "--page-port") {
            if (!(v = value("--page-port")))
                return false;
            if (!parsePort(v, &a->pagePort)) {
                *why = "--page-port must be 0..65535";
                return false;
            }
        } else if (arg == "--users") {
            if (!(v = value("--users")))
                return false;
            a->usersFile = v;
        } else if (arg == "--tls-dir") {
            if (!(v = value("--tls-dir")))
                return false;
            a->tlsDir = v;
        } else if (arg == "--max-body") {
            if (!(v = value("--max-body")))
                return false;
            char *end = nullptr;
            a->maxBody = std::strtoull(v, &end, 10);
            // "" fails on *v, "10k" on the leftover "k", and "0" on the last test.
            if (!*v || *end || a->maxBody == 0) {
                *why = "--max-body must be a positive number of bytes";
                return false;
            }
        } else if (arg == "--https") {
            a->https = true;
        } else if (arg == "--verbose") {
            a->verbose = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            *why = "unknown option " + arg;
            return false;
        } else {
            // Positional arguments are only collected here and judged by the caller. A lone "-"
            // lands here too, since the option test wants more than one character.
            a->rest.push_back(arg);
        }
    }
    // Tested after the loop, so the order of the two options does not matter.
    if (!a->storeRoot.empty() && !a->storeDir.empty()) {
        *why = "give --store or --store-dir, not both";
        return false;
    }
    return true;
}

// Works on the store directory itself and needs no running server.
int addCommand(const std::string &cmd, int argc, char **argv)
{
    Args a;
    std::string why;
    if (!parseArgs(argc, argv, 2, &a, &why))
        return usage(why.c_str());
    std::string dir = a.storeDir;
    // A root alone is not enough: hks_server_dir also takes the port, so --port must have been
    // given explicitly, and it must be the port of the server concerned.
    if (dir.empty()) {
        if (a.storeRoot.empty() || !a.portGiven)
            return usage("give --store-dir DIR, or --store ROOT with --port N");
        char buf[4096];
        if (hks_server_dir(a.storeRoot.c_str(), "127.0.0.1", a.port, buf, sizeof buf) != 0)
            return usage("unusable --store");
        dir = buf;
    }
    std::size_t want = cmd == "add-user" ? 3 : 2;
    if (a.rest.size() != want)
        return usage(cmd == "add-user" ? "add-user needs USER_ID ACCOUNT TOKEN" : "add-project needs PROJECT_ID NAME");
    Store store;
    // The put runs only after a successful open, and why holds the reason of whichever step
    // failed.
    bool ok = store.open(dir, &why)
              && (cmd == "add-user" ? storePutUser(store, a.rest[0], a.rest[1], a.rest[2], &why)
                                    : storePutProject(store, a.rest[0], a.rest[1], &why));
    if (!ok) {
        std::fprintf(stderr, "velbrook-devserver: %s\n", why.c_str());
        return 1;
    }
    return 0;
}

int serve(int argc, char **argv)
{
    Args a;
    std::string why;
    if (!parseArgs(argc, argv, 1, &a, &why))
        return usage(why.c_str());
    // A mistyped subcommand ends up here and is refused, instead of starting a server.
    if (!a.rest.empty())
        return usage(("unexpected argument " + a.rest[0]).c_str());
    Options o;
    o.https = a.https;
    o.port = a.port;
    o.storeDir = a.storeDir;
    o.storeRoot = a.storeRoot;
    o.tlsDir = a.tlsDir;
    o.pagePort = a.pagePort;
    if (a.maxBody)
        o.maxBodyBytes = static_cast<std::size_t>(a.maxBody);
    // The default root is looked up only when neither option was given, so a missing default does
    // no harm to a command line that names its store.
    if (o.storeDir.empty() && o.storeRoot.empty()) {
        char root[4096];
        if (hks_default_root(root, sizeof root) != 0)
            return usage("no store root (set HALVOKIT_STORE or give --store)");
        o.storeRoot = root;
    }

    // The serving threads inherit this mask, so only sigwait below sees the signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Has to come before the server starts its threads. A signal that arrives during startup stays
    // pending and is taken by sigwait, so it still leads to an orderly stop.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A client that hangs up then makes a write fail with EPIPE instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);

    DevServer server(o);
    server.setVerbose(a.verbose);
    if (!server.start(&why)) {
        std::fprintf(stderr, "velbrook-devserver: %s\n", why.c_str());
        return 1;
    }
    // Needs the started server for its store directory, and comes before the port line, so whoever
    // waits for that line finds the users loaded.
    if (!a.usersFile.empty() && !loadConfig(server.storeDir(), a.usersFile, &why)) {
        std::fprintf(stderr, "velbrook-devserver: %s\n", why.c_str());
        return 1;
    }
    // Goes to stderr, which leaves stdout to the "ca", "page" and "port" lines for a calling
    // program.
    std::fprintf(stderr, "velbrook-devserver: serving %s from %s\n", server.baseUrl().c_str(),
                 server.storeDir().c_str());
    if (a.https)
        std::printf("ca %s\n", server.caFile().c_str());
    if (server.pagePort() > 0)
        std::printf("page %d\n", server.pagePort());
    // Asks the server for its port, since the requested one may be 0. This line comes last and
    // marks the end of the output.
    std::printf("port %d\n", server.port());
    // Stdout is fully buffered on a pipe; without the flush a waiting parent would see nothing
    // until exit.
    std::fflush(stdout);

    int sig = 0;
    // Takes the signal on this ordinary thread, so stop() does not run inside a signal handler and
    // its limits.
    sigwait(&stopSignals, &sig);
    server.stop();
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        // Requested help goes to stdout with status 0, unlike the usage text after an error.
        std::fputs(kUsage, stdout);
        return 0;
    }
    // Subcommands are recognised only as the first argument; options have to follow them.
    if (argc > 1 && (std::strcmp(argv[1], "add-user") == 0 || std::strcmp(argv[1], "add-project") == 0))
        return addCommand(argv[1], argc, argv);
    return serve(argc, argv);
}
