// One HTTP(S) request of the server REST client over libcurl, and the
// process-wide transport settings.
#ifndef VELBROOK_CORE_REST_HTTP_H
#define VELBROOK_CORE_REST_HTTP_H

#include <string>
#include <vector>

// Trust for HTTPS. By default the system's certificate store is used. A CA
// file (PEM) given here, or else through the environment variable
// VELBROOK_CA_FILE, replaces the system store; an empty text returns to the
// environment/system default. Certificate and host verification stay on
// either way.
void SetRestCaFile(const std::string& pemPath);
std::string RestCaFile();

// Connect and total timeout of every request, in milliseconds; 12000 by
// default. Values below 1 restore the default.
void SetRestTimeoutMs(long ms);
long RestTimeoutMs();
constexpr long kDefaultRestTimeoutMs = 12000;

struct RestRequest {
    std::string method;                // "GET", "POST" or "DELETE"
    std::string url;
    std::vector<std::string> headers;  // whole lines, "Name:value"
    std::string body;                  // sent for POST and DELETE
};

// Performs one request on a fresh easy handle: certificate and host
// verification on, no signals, the timeouts above, only http and https,
// no redirects. Returns libcurl's result code; the answer text (whatever
// the HTTP status) goes to answer.
int PerformRestRequest(const RestRequest& request, std::string& answer);

#endif
