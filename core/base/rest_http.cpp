/*
 * Sends one blocking HTTP request through libcurl and collects the answer's body.
 * PerformRestRequest copies the CA file and timeout under g_configLock, then works with a header
 * list and handle of its own, so concurrent calls share no handle. A changed setting reaches later
 * requests, not one already running.
 */
#include "core/base/rest_http.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

std::mutex g_configLock;
std::string g_caFile;
long g_timeoutMs = kDefaultRestTimeoutMs;

void GlobalInitOnce()
{
    static std::once_flag once;
    // Must finish before the first handle is made; call_once makes concurrent first requests wait
    // for it.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t write_callback(char* data, size_t size, size_t count, void* user)
{
    auto* answer = static_cast<std::string*>(user);
    // libcurl may deliver one answer in several pieces, hence the append. Returning another count
    // than received would abort the transfer.
    answer->append(data, size * count);
    return size * count;
}

struct EasyFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

void SetRestCaFile(const std::string& pemPath)
{
    std::lock_guard<std::mutex> guard(g_configLock);
    g_caFile = pemPath;
}

std::string RestCaFile()
{
    {
        std::lock_guard<std::mutex> guard(g_configLock);
        // A path that was set wins over the environment variable.
        if (!g_caFile.empty())
            return g_caFile;
    }
    const char* env = std::getenv("VELBROOK_CA_FILE");
    return env != nullptr ? std::string(env) : std::string();
}

void SetRestTimeoutMs(long ms)
{
    std::lock_guard<std::mutex> guard(g_configLock);
    // libcurl takes a total timeout of 0 as no limit, so values below 1 become the default.
    g_timeoutMs = ms >= 1 ? ms : kDefaultRestTimeoutMs;
}

long RestTimeoutMs()
{
    std::lock_guard<std::mutex> guard(g_configLock);
    return g_timeoutMs;
}

int PerformRestRequest(const RestRequest& request, std::string& answer)
{
    GlobalInitOnce();
    const std::string caFile = RestCaFile();
    const long timeoutMs = RestTimeoutMs();

    std::unique_ptr<curl_slist, ListFree> headers;
    for (const std::string& line : request.headers) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        // On failure the old list is still owned by headers and freed there. On success next heads
        // that same list, so ownership is released before the reset, which would otherwise free
        // it.
        if (next == nullptr)
            return CURLE_OUT_OF_MEMORY;
        (void)headers.release();
        headers.reset(next);
    }
    // Declared after headers and so destroyed first: the handle refers to the list.
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (!easy)
        return CURLE_FAILED_INIT;
    CURL* c = easy.get();
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
    // Keeps libcurl from using signals for timeouts, which suits threaded programs.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_callback);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    // Replaces the method word only; the options below decide whether a body is sent.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // libcurl does not copy the body, so request must outlive the transfer.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    // An HTTP status such as 404 still gives 0 here, as CURLOPT_FAILONERROR is not set.
    return static_cast<int>(curl_easy_perform(c));
}
