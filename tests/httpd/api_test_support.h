// Test support of the local API: temporary folders, an HTTPS client that
// plays the web page (libcurl, kept-alive connections), and a live
// environment of the development server, the transfer library stand-in,
// a real HalvoCore and a started HalvoHttpd on an ephemeral port.
#pragma once

#include "core/halvo_core.h"
#include "devserver/dev_server.h"
#include "gates/HalvoPortal.h"
#include "httpd/halvo_httpd.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct connection_info_struct;

// A fresh folder under $TMPDIR or /tmp, removed with its content.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const QString& path() const { return m_path; }
    QString file(const QString& name) const { return m_path + QLatin1Char('/') + name; }

private:
    QString m_path;
};

void WriteFile(const QString& path, const QByteArray& data);
QByteArray ReadFile(const QString& path);
// Every path below root (relative) with size and modification time: a
// picture to compare before and after a request.
std::map<QString, QString> Snapshot(const QString& root);

// A latch that held requests wait on.
struct Latch {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> inside{0};
    void Wait()
    {
        ++inside;
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return open; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> l(m);
        open = true;
        cv.notify_all();
    }
};
// A test route (busy gate, no key) that waits on *g_holdLatch, then
// answers {"error":0}.
extern Latch* g_holdLatch;
int HoldRoute(connection_info_struct* c);

// Serves Qt events until done() holds or timeoutMs passed; done()'s result.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 120000);
// Runs fn on another thread while this (GUI) thread serves events.
void RunBesideEvents(const std::function<void()>& fn);

struct Reply {
    int curlCode = -1;  // 0: an answer came
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case
    QJsonObject json() const;
    bool hasHeader(const std::string& lowerName) const { return headers.count(lowerName) != 0; }
    std::string header(const std::string& lowerName) const;
};

// One kept-alive HTTPS connection to the local API.
class ApiClient {
public:
    ApiClient(int port, std::string caFile);
    ~ApiClient();
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    // Sent with every request (empty: not sent).
    std::string origin;
    std::string key;
    // A Host header in place of the one of the address.
    std::string host;
    // The address connected to, as written in a URL.
    std::string address = "127.0.0.1";

    // path with query; extra: more "Name: value" lines. On the GUI thread
    // the request runs beside the event loop.
    Reply Request(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::vector<std::string>& extra = {});
    Reply Get(const std::string& path) { return Request("GET", path); }
    Reply Post(const std::string& path, const std::string& body) { return Request("POST", path, body); }
    Reply Put(const std::string& path, const std::string& body) { return Request("PUT", path, body); }

    // The same request without serving events (for use on other threads).
    Reply RequestHere(const std::string& method, const std::string& path, const std::string& body,
                      const std::vector<std::string>& extra);

    // Connections opened so far by this client (1 while kept alive).
    long ConnectionsOpened();

private:
    void* m_curl;
    int m_port;
    std::string m_caFile;
};

// A package of sender on the server holding one file that is not stored
// yet (an upload's file), whose local copy is written at localPath with
// content first; its name is localPath's file name. False when either
// could not be stored.
bool AddOneFileUploadPackage(velbrook::devserver::DevServer& server, const std::string& packageId,
                             const std::string& title, const std::string& fileId, const std::string& localPath,
                             const std::string& content, const std::string& sender = "u1");

std::string Json(const QJsonObject& o);
std::string Api(const std::string& name);  // "/halvo/local/v1/" + name

// The gate thread's settings for tests: no overlay companion is started
// (requests to a missing one fail at once), short change-detection and
// sender pauses.
GateWorkOptions TestGateOptions();

struct ApiEnvOptions {
    // A HalvoPortal between the core and the server (else the gate
    // routes answer 17).
    bool withPortal = false;
    GateWorkOptions gates = TestGateOptions();
};

// The live environment; one per test (each has its own folders and ports).
class ApiEnv {
public:
    explicit ApiEnv(const ApiEnvOptions& options = ApiEnvOptions());
    ~ApiEnv();
    bool ok() const { return m_ok; }
    HalvoCore& core() { return *m_core; }
    // Null unless asked for.
    HalvoPortal* portal() { return m_portal.get(); }
    HalvoHttpd& httpd() { return *m_httpd; }
    velbrook::devserver::DevServer& server() { return *m_server; }
    int port() const { return m_httpd->Port(); }
    std::string serverOrigin() const;  // the web page's origin
    QString dataDir() const { return m_data.path(); }
    // The application data folder of the core (XDG_DATA_HOME).
    QString appHome() const { return m_home.path(); }
    QString downloads() const { return m_downloads.path(); }
    QString files() const { return m_files.path(); }

    // Another core with the same short scheduler pauses, downloading into
    // downloadDir, not activated (a second user of the same server).
    static std::unique_ptr<HalvoCore> NewCore(const QString& downloadDir);
    // Starts the server again with these timeouts (same folders and files).
    bool Restart(unsigned requestTimeoutSec, unsigned connectionTimeoutSec);
    // A client that sends the server page's Origin.
    std::unique_ptr<ApiClient> Page();
    // POST active as that user's token on client; the key is kept in the
    // client. The answer.
    QJsonObject Activate(ApiClient& client, const std::string& token, int force = 0);

private:
    TempFolder m_home;
    TempFolder m_root;
    TempFolder m_data;
    TempFolder m_app;
    TempFolder m_downloads;
    TempFolder m_files;
    std::unique_ptr<velbrook::devserver::DevServer> m_server;
    std::unique_ptr<HalvoCore> m_core;
    std::unique_ptr<HalvoPortal> m_portal;
    std::unique_ptr<HalvoHttpd> m_httpd;
    QByteArray m_oldStore;
    QByteArray m_oldDataHome;
    bool m_ok = false;
};

// Test access to the core's session members.
struct HalvoCoreSessionPeer {
    static HalvoSessionSupport& Session(HalvoCore& c) { return c.m_session; }
    static HalvoDispatch* UploadDispatch(HalvoCore& c) { return c.m_uploadDispatch; }
    static void SetDownloadDir(HalvoCore& c, const QString& dir)
    {
        std::lock_guard<std::mutex> l(c.m_settingsMutex);
        c.DownloadDir = dir;
    }
};
