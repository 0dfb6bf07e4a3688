// Scripted answers: the rules a test sets per method and path, and how a
// request picks its rule up.
#include "dev_server_impl.h"

#include <chrono>

namespace velbrook::devserver {

// Builds the ready-made rules and holds one per method and path along with how often it was used.
// takeRuleLocked copies a rule out and counts the use under mu, so the caller can act on it
// without the lock. waitOutDelay then sleeps on the condition variable that stop() signals.
Rule Rule::fixed(int status, std::string body, std::string contentType)
{
    Rule r;
    r.status = status;
    r.body = std::move(body);
    r.contentType = std::move(contentType);
    return r;
}

Rule Rule::failFirst(int k, int err, int status)
{
    Reply e = errorReply(status, err, "scripted failure");
    Rule r = fixed(status, e.body);
    r.times = k;
    return r;
}

Rule Rule::nonJson(int status)
{
    return fixed(status,
                 "<html><head><title>" + std::to_string(status)
                     + " Internal Server Error</title></head><body><h1>Internal Server Error</h1></body></html>\n",
                 "text/html");
}

Rule Rule::delay(int ms)
{
    Rule r;
    r.action = Action::PassThrough;
    r.delayMs = ms;
    return r;
}

Rule Rule::close()
{
    Rule r;
    r.action = Action::Close;
    return r;
}

bool DevServer::Impl::takeRuleLocked(const std::string &method, const std::string &path, Rule *rule)
{
    // An exact method first; a rule used up lets the request through.
    for (const char *m : {method.c_str(), "*"}) {
        auto it = rules.find({m, path});
        if (it == rules.end())
            continue;
        // With times 2, used goes 0, 1, 2: two calls get the rule and the third fails 2 < 2. A
        // negative times never runs out.
        if (it->second.rule.times < 0 || it->second.used < it->second.rule.times) {
            ++it->second.used;
            *rule = it->second.rule;
            return true;
        }
        // A used-up exact rule ends the search, so a "*" rule on the same path is not tried.
        break;
    }
    return false;
}

bool DevServer::Impl::waitOutDelay(int ms)
{
    std::unique_lock<std::mutex> lock(mu);
    // wait_for returns the predicate, true once stopping, hence the negation. A stop made before
    // the wait is noticed at once.
    return !cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
}

void DevServer::script(const std::string &method, const std::string &path, Rule rule)
{
    std::lock_guard<std::mutex> lock(d_->mu);
    d_->rules[{method, path}] = Impl::RuleState{std::move(rule), 0};
}

void DevServer::clearScript(const std::string &method, const std::string &path)
{
    std::lock_guard<std::mutex> lock(d_->mu);
    d_->rules.erase({method, path});
}

void DevServer::clearScripts()
{
    std::lock_guard<std::mutex> lock(d_->mu);
    d_->rules.clear();
}

}  // namespace velbrook::devserver
