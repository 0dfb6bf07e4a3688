// The request log: every request as received, with the status answered,
// and the verbose line per request.
#include "dev_server_impl.h"

#include <cstdio>

#include <strings.h>

namespace velbrook::devserver {

namespace {

// Keeps the received requests in one list guarded by mu and fills in each status afterwards.
// logLocked gives a request its slot as a generation and an index, and finish uses that pair to
// find the entry again once the answer is known. clearRequests empties the list and raises the
// generation, so a request still in flight cannot mark an entry that came later.
bool sameName(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

}  // namespace

std::string LoggedRequest::path() const
{
    // Without a '?' find gives npos, and substr then keeps the whole target.
    return target.substr(0, target.find('?'));
}

std::string LoggedRequest::query() const
{
    std::size_t q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
}

std::string LoggedRequest::header(const std::string &name) const
{
    for (const auto &h : headers)
        if (sameName(h.first, name))
            return h.second;
    return std::string();
}

bool LoggedRequest::hasHeader(const std::string &name) const
{
    for (const auto &h : headers)
        if (sameName(h.first, name))
            return true;
    return false;
}

void DevServer::Impl::logLocked(Request &r, const LoggedRequest &entry)
{
    r.generation = logGeneration;
    // Taken before the push, so it is the index the new entry is about to get.
    r.logIndex = log.size();
    log.push_back(entry);
}

MHD_Result DevServer::Impl::finish(const Request &r, int status, MHD_Result result)
{
    std::string line;
    {
        std::lock_guard<std::mutex> lock(mu);
        // After a clear, index 0 may belong to a newer request; the generation tells them apart.
        if (r.generation == logGeneration && r.logIndex < log.size()) {
            log[r.logIndex].status = status;
            if (verbose)
                line = log[r.logIndex].method + " " + log[r.logIndex].target + " " + std::to_string(status) + "\n";
        }
    }
    // Printed after mu is released, so a slow stderr does not hold up other requests.
    if (!line.empty()) {
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }
    return result;
}

std::vector<LoggedRequest> DevServer::requests() const
{
    std::lock_guard<std::mutex> lock(d_->mu);
    return d_->log;
}

std::size_t DevServer::requestCount(const std::string &method, const std::string &path) const
{
    std::lock_guard<std::mutex> lock(d_->mu);
    std::size_t n = 0;
    for (const LoggedRequest &r : d_->log)
        if ((method == "*" || r.method == method) && r.path() == path)
            ++n;
    return n;
}

void DevServer::clearRequests()
{
    std::lock_guard<std::mutex> lock(d_->mu);
    d_->log.clear();
    ++d_->logGeneration;
}

void DevServer::setVerbose(bool on)
{
    d_->verbose = on;
}

}  // namespace velbrook::devserver
