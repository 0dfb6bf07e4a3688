// The fixture's start and stop: the listeners bound, the store folder
// chosen and opened, the test CA made for HTTPS, the daemons started; and
// what a started server tells about itself.
#include "dev_server_impl.h"

#include <hk_store.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace velbrook::devserver {

// Brings the server up in stages and takes it down again: sockets are bound, the store folder is
// chosen and opened, TLS files are made if wanted, then the daemons start. The sockets come first
// because a root store's folder depends on the port really bound. After binding, ok carries a
// failure past the remaining stages to one shared unwinding at the end. The public methods wrap
// this and report the ports and paths it left in Impl.
bool DevServer::Impl::start(std::string *error)
{
    if (opt.port < 0 || opt.port > 65535 || opt.pagePort < -1 || opt.pagePort > 65535) {
        *error = "port must be 0..65535";
        return false;
    }
    if (!opt.storeRoot.empty() && !opt.storeDir.empty()) {
        *error = "give a store root or a store folder, not both";
        return false;
    }
    int fd = -1, pageFd = -1;
    if (!bindListen(opt.port, &fd, &apiListener.port, error))
        return false;
    // This return skips the shared unwinding below, so the API socket is closed and its port reset
    // here.
    if (opt.pagePort >= 0 && !bindListen(opt.pagePort, &pageFd, &pageListener.port, error)) {
        ::close(fd);
        apiListener.port = 0;
        return false;
    }
    bool ok = true;
    if (!opt.storeDir.empty()) {
        serverDir = opt.storeDir;
    } else if (!opt.storeRoot.empty()) {
        char dir[4096];
        ok = hks_server_dir(opt.storeRoot.c_str(), "127.0.0.1", apiListener.port, dir, sizeof dir) == 0;
        if (ok)
            serverDir = dir;
        else
            *error = "store root is unusable: " + opt.storeRoot;
    } else {
        const char *tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/velbrook-devserver-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated
        // copy.
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        ok = ::mkdtemp(buf.data()) != nullptr;
        if (ok)
            serverDir = tempDir = buf.data();
        else
            *error = std::string("mkdtemp: ") + std::strerror(errno);
    }
    ok = ok && store.open(serverDir, error);
    if (ok && opt.https) {
        std::string tlsDir = opt.tlsDir.empty() ? serverDir + "/tls" : opt.tlsDir;
        caPath = tlsDir + "/ca.pem";
        ok = makeDirs(tlsDir);
        if (!ok)
            *error = "cannot create " + tlsDir;
        ok = ok && makeTestTls(caPath, &certPem, &keyPem, error);
    }
    if (ok) {
        apiListener.daemon = startDaemon(apiListener, fd, opt.https);
        ok = apiListener.daemon != nullptr;
        // startDaemon takes over the socket even when it fails; -1 keeps the unwinding from
        // closing it twice.
        fd = -1;
    }
    if (ok && pageFd >= 0) {
        pageListener.daemon = startDaemon(pageListener, pageFd, false);
        ok = pageListener.daemon != nullptr;
        pageFd = -1;
    }
    // Earlier stages set their own reason; this covers a daemon that failed without one. It relies
    // on the caller passing in an empty string.
    if (!ok && error->empty())
        *error = "libmicrohttpd did not start";
    if (!ok) {
        if (fd >= 0)
            ::close(fd);
        if (pageFd >= 0)
            ::close(pageFd);
        // The API daemon may already be running when the page daemon fails.
        stopDaemons();
        cleanup();
    }
    return ok;
}

void DevServer::Impl::stop()
{
    {
        std::lock_guard<std::mutex> lock(mu);
        // Set under mu before the notify, so a delayed answer cannot check the flag and then miss
        // the wake-up. The delays end before the daemons are stopped, and the store closes last.
        stopping = true;
    }
    cv.notify_all();
    stopDaemons();
    cleanup();
}

void DevServer::Impl::cleanup()
{
    {
        std::lock_guard<std::mutex> lock(store.mu);
        store.close();
    }
    // Set only for a folder made by mkdtemp, so a folder the caller named is not removed.
    if (!tempDir.empty())
        removeTree(tempDir);
    tempDir.clear();
    apiListener.port = 0;
    pageListener.port = 0;
}

DevServer::DevServer() : DevServer(Options{}) {}

DevServer::DevServer(Options options) : d_(std::make_unique<Impl>())
{
    d_->opt = std::move(options);
}

DevServer::~DevServer()
{
    stop();
}

bool DevServer::start(std::string *error)
{
    std::string why;
    if (d_->apiListener.daemon) {
        why = "already started";
    } else {
        {
            std::lock_guard<std::mutex> lock(d_->mu);
            // An earlier stop() leaves this true, which would cut short each scripted delay after
            // a restart.
            d_->stopping = false;
        }
        if (d_->start(&why))
            return true;
    }
    if (error)
        *error = why;
    return false;
}

void DevServer::stop()
{
    d_->stop();
}

bool DevServer::running() const
{
    return d_->apiListener.daemon != nullptr;
}

int DevServer::port() const
{
    return d_->apiListener.port;
}

bool DevServer::https() const
{
    return d_->opt.https;
}

std::string DevServer::baseUrl() const
{
    return std::string(d_->opt.https ? "https" : "http") + "://127.0.0.1:" + std::to_string(d_->apiListener.port);
}

int DevServer::pagePort() const
{
    return d_->pageListener.port;
}

std::string DevServer::pageUrl() const
{
    // Port 0 means no page listener is bound, so the page is reached through the API listener.
    return d_->pageListener.port > 0 ? "http://127.0.0.1:" + std::to_string(d_->pageListener.port) : baseUrl();
}

std::string DevServer::caFile() const
{
    return d_->opt.https ? d_->caPath : std::string();
}

std::string DevServer::storeDir() const
{
    return d_->serverDir;
}

std::string DevServer::storeRoot() const
{
    return d_->opt.storeRoot;
}

}  // namespace velbrook::devserver
