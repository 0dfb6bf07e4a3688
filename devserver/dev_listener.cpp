// The listeners: loopback sockets, the libmicrohttpd daemons over them (TLS
// on the REST API's when it is HTTPS), the intake of each request and its
// body, and the choice of who answers it.
#include "dev_server_impl.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velbrook::devserver {

namespace {

using Listener = DevServer::Impl::Listener;
using Request = DevServer::Impl::Request;

// Takes requests from libmicrohttpd and answers them from a scripted rule, a page or the REST API.
// onUri makes a Request when the target is known; onRequest is then called repeatedly, first with
// the headers, then with pieces of the body and at last without data, when Impl::answer runs;
// onCompleted deletes the Request. onUri and onRequest catch all exceptions because C code calls
// them, and a null from onUri makes onRequest drop the connection. At start, the socket from
// bindListen goes to startDaemon.
void *onUri(void *cls, const char *uri, MHD_Connection *)
{
    try {
        auto *r = new Request;
        r->listener = static_cast<const Listener *>(cls);
        r->target = uri ? uri : "";
        return r;
    } catch (...) {
        return nullptr;
    }
}

void onCompleted(void *, MHD_Connection *, void **reqCls, MHD_RequestTerminationCode)
{
    delete static_cast<Request *>(*reqCls);
    *reqCls = nullptr;
}

MHD_Result collectHeader(void *cls, MHD_ValueKind, const char *key, const char *value)
{
    auto *v = static_cast<std::vector<std::pair<std::string, std::string>> *>(cls);
    v->emplace_back(key ? key : "", value ? value : "");
    return MHD_YES;
}

MHD_Result onRequest(void *cls, MHD_Connection *conn, const char *, const char *method, const char *,
                     const char *data, size_t *dataSize, void **reqCls)
{
    auto *r = static_cast<Request *>(*reqCls);
    if (!r)
        return MHD_NO;
    (void)cls;
    try {
        DevServer::Impl *impl = r->listener->impl;
        // The first call brings the headers alone. Returning MHD_YES without a response asks for
        // the body.
        if (!r->started) {
            r->started = true;
            const char *len = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
            if (len && std::strtoull(len, nullptr, 10) > impl->opt.maxBodyBytes) {
                // Refused before the body is read; libmicrohttpd then closes the connection.
                r->tooLarge = true;
                return impl->answer(conn, method, *r);
            }
            return MHD_YES;
        }
        if (*dataSize > 0) {
            // This covers bodies sent without a Content-Length. With a cap of 100, pieces of 60
            // and 50 bytes set the flag at the second; the body stays at 60 bytes, and what
            // follows is read and dropped until the last call answers.
            if (!r->tooLarge && r->body.size() + *dataSize > impl->opt.maxBodyBytes)
                r->tooLarge = true;
            if (!r->tooLarge)
                r->body.append(data, *dataSize);
            *dataSize = 0;
            return MHD_YES;
        }
        return impl->answer(conn, method, *r);
    } catch (...) {
        return MHD_NO;
    }
}

}  // namespace

MHD_Result DevServer::Impl::answer(MHD_Connection *conn, const char *method, Request &r)
{
    LoggedRequest entry;
    entry.method = method ? method : "";
    entry.target = r.target;
    entry.body = r.body;
    MHD_get_connection_values(conn, MHD_HEADER_KIND, collectHeader, &entry.headers);

    std::string rawPath = entry.path();
    std::string path;
    // Rules and pages get the decoded path. A malformed escape is no error at this point: the raw
    // path is used instead.
    if (!percentDecode(rawPath, false, &path))
        path = rawPath;

    Rule rule;
    bool scripted = false;
    {
        // Logging and taking the rule share one lock, so parallel requests take rules in the order
        // they are logged. It is released before the delay, which then holds up only this
        // connection.
        std::lock_guard<std::mutex> lock(mu);
        logLocked(r, entry);
        scripted = takeRuleLocked(entry.method, path, &rule);
    }

    // The delay comes before the rule's action. MHD_NO makes libmicrohttpd close the connection,
    // and the 0 stands for no response queued.
    if (scripted && rule.delayMs > 0 && !waitOutDelay(rule.delayMs))
        return finish(r, 0, MHD_NO);
    if (scripted && rule.action == Rule::Action::Close)
        return finish(r, 0, MHD_NO);

    Reply reply;
    if (scripted && rule.action == Rule::Action::Answer) {
        reply.status = rule.status;
        reply.body = rule.body;
        reply.contentType = rule.contentType;
    } else if (!pageAnswer(conn, entry, path, r, &reply)) {
        reply = handleApiRequest(store, entry, path, r.tooLarge, opt.maxBodyBytes);
    }

    // The copy is needed because reply is gone when this function returns, while the response may
    // still be unsent.
    MHD_Response *resp = MHD_create_response_from_buffer(reply.body.size(), const_cast<char *>(reply.body.data()),
                                                         MHD_RESPMEM_MUST_COPY);
    if (!resp)
        return finish(r, 0, MHD_NO);
    if (!reply.contentType.empty())
        MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str());
    for (const auto &h : reply.headers)
        MHD_add_response_header(resp, h.first.c_str(), h.second.c_str());
    MHD_Result ok = MHD_queue_response(conn, static_cast<unsigned>(reply.status), resp);
    // Gives up this function's reference only; a queued response keeps its own.
    MHD_destroy_response(resp);
    return finish(r, ok == MHD_YES ? reply.status : 0, ok);
}

bool DevServer::Impl::bindListen(int wanted, int *fd, int *bound, std::string *error)
{
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(wanted));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // With wanted 0 the system picks a free port, which getsockname reads back for *bound. The
    // message is built before close, which could change errno.
    if (::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(s, 64) != 0
        || ::getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        *error = "cannot listen on 127.0.0.1:" + std::to_string(wanted) + ": " + std::strerror(errno);
        ::close(s);
        return false;
    }
    *bound = ntohs(addr.sin_port);
    *fd = s;
    return true;
}

// fd is handed over here: it is closed below when the start fails, otherwise by MHD_stop_daemon.
// The daemon keeps &l for its callbacks, so the Listener must outlive it.
MHD_Daemon *DevServer::Impl::startDaemon(Listener &l, int fd, bool tls)
{
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL;
    if (tls)
        flags |= MHD_USE_TLS;
    std::vector<MHD_OptionItem> o = {
        {MHD_OPTION_LISTEN_SOCKET, fd, nullptr},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&onUri), &l},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&onCompleted), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, 60, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, 512, nullptr},
    };
    // These must go in before MHD_OPTION_END, where the reading of the array stops.
    if (tls) {
        o.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char *>(keyPem.c_str())});
        o.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char *>(certPem.c_str())});
    }
    o.push_back({MHD_OPTION_END, 0, nullptr});
    MHD_Daemon *d =
        MHD_start_daemon(flags, 0, nullptr, nullptr, &onRequest, &l, MHD_OPTION_ARRAY, o.data(), MHD_OPTION_END);
    if (!d)
        ::close(fd);
    return d;
}

// Must not be called with mu held: a connection thread in answer() may be waiting for mu, and the
// join would never end. The pointers are reset, so a second call does nothing.
void DevServer::Impl::stopDaemons()
{
    // Each joins its connection threads and closes its listening socket.
    if (pageListener.daemon)
        MHD_stop_daemon(pageListener.daemon);
    pageListener.daemon = nullptr;
    if (apiListener.daemon)
        MHD_stop_daemon(apiListener.daemon);
    apiListener.daemon = nullptr;
}

}  // namespace velbrook::devserver
