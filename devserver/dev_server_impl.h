// The state behind DevServer, shared by its sources: the listeners
// (dev_listener.cpp), the page port (dev_page_port.cpp), the scripted
// answers (dev_scripts.cpp), the request log (dev_request_log.cpp), the
// store helpers (dev_store_helpers.cpp) and start and stop (dev_server.cpp).
#ifndef VELBROOK_DEVSERVER_DEV_SERVER_IMPL_H
#define VELBROOK_DEVSERVER_DEV_SERVER_IMPL_H

#include "dev_internal.h"
#include "dev_server.h"

#include <microhttpd.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace velbrook::devserver {

struct DevServer::Impl {
    // One listening daemon: the REST API (with the page), or the page alone.
    struct Listener {
        Impl *impl = nullptr;
        bool pageOnly = false;
        MHD_Daemon *daemon = nullptr;
        int port = 0;
    };

    // One request while its body comes in.
    struct Request {
        const Listener *listener = nullptr;
        std::string target;
        std::string body;
        bool started = false;
        bool tooLarge = false;
        std::uint64_t generation = 0;
        std::size_t logIndex = 0;
    };

    struct RuleState {
        Rule rule;
        int used = 0;
    };
    // Which package figures follow the files added (given as -1).
    struct AutoCounts {
        bool size = false, num = false, numFile = false;
    };

    Options opt;
    Store store;
    Listener apiListener{this, false};
    Listener pageListener{this, true};
    std::string serverDir, caPath, certPem, keyPem, tempDir;
    std::atomic<bool> verbose{false};

    mutable std::mutex mu;  // everything below
    std::condition_variable cv;
    bool stopping = false;
    std::map<std::pair<std::string, std::string>, RuleState> rules;
    std::vector<LoggedRequest> log;
    std::uint64_t logGeneration = 0;
    std::map<std::string, AutoCounts> autoCounts;

    // Start and stop (dev_server.cpp).
    bool start(std::string *error);
    void stop();
    void cleanup();

    // The listeners (dev_listener.cpp).
    static bool bindListen(int wanted, int *fd, int *bound, std::string *error);
    // Takes the listening socket (closed by the daemon, or here when the
    // daemon does not start).
    MHD_Daemon *startDaemon(Listener &l, int fd, bool tls);
    void stopDaemons();
    MHD_Result answer(MHD_Connection *conn, const char *method, Request &r);

    // Scripted answers (dev_scripts.cpp); mu held. The rule for this method
    // and decoded path when one still applies, counted as used.
    bool takeRuleLocked(const std::string &method, const std::string &path, Rule *rule);
    // Waits a rule's delay; false when stop() cut it short.
    bool waitOutDelay(int ms);

    // The request log (dev_request_log.cpp). Appends the entry (mu held).
    void logLocked(Request &r, const LoggedRequest &entry);
    // Notes the status answered (0: none) and hands result on.
    MHD_Result finish(const Request &r, int status, MHD_Result result);

    // The page port (dev_page_port.cpp): the page's answer on either
    // listener, or the page listener's refusal of everything else; false
    // for a request the REST API answers.
    bool pageAnswer(MHD_Connection *conn, const LoggedRequest &req, const std::string &path, const Request &r,
                    Reply *reply);

    // The store helpers' statements (dev_store_helpers.cpp): the texts
    // bound first, then the numbers; a number read with one text bound
    // (-1 when there is no row).
    bool exec(const char *sql, const std::vector<std::string> &text, const std::vector<sqlite3_int64> &nums,
              int *changes = nullptr);
    sqlite3_int64 queryInt(const char *sql, const std::string &arg);
};

}  // namespace velbrook::devserver

#endif
