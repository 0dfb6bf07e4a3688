/*
 * Helpers that move text between strings and fixed-width char fields, screen ids and names, make
 * random ids, append log lines and pace transfers. Ids are checked through the store's
 * hks_valid_id, so both sides apply one rule. State shared between threads sits behind a mutex:
 * the random generator, the limiter's window and the log paths, which are copied out before any
 * file is touched.
 */
#include "internal.h"

#include "hk_store.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace hk {

int64_t now_s()
{
    return static_cast<int64_t>(time(nullptr));
}

std::string field_text(const char *src, size_t width)
{
    if (!src)
        return std::string();
    return std::string(src, strnlen(src, width));
}

// width must be at least 1, because width - 1 would wrap at zero. With width 8, a 10-byte text
// keeps its first 7 bytes, and the zero fill supplies the terminator.
void put_text(char *dst, size_t width, const std::string &text)
{
    memset(dst, 0, width);
    memcpy(dst, text.data(), std::min(text.size(), width - 1));
}

bool valid_id(const std::string &id)
{
    return id.size() <= 127 && hks_valid_id(id.c_str());
}

std::string id_at(const char *ids, int i)
{
    std::string id = field_text(ids + static_cast<size_t>(i) * HLVC_ID_SIZE, HLVC_ID_SIZE);
    // An invalid slot and an empty one both come back as an empty string.
    return valid_id(id) ? id : std::string();
}

bool safe_component(const std::string &name)
{
    if (name.empty() || name.size() > 127 || name == "." || name == "..")
        return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\')
            return false;
    return true;
}

std::string random_id(const char *prefix)
{
    static std::mutex mu;
    static std::mt19937_64 gen{std::random_device{}()};
    uint64_t a, b;
    {
        // The two draws make 128 bits, printed as 32 hex digits; that leaves 31 bytes of buf for
        // the prefix.
        std::lock_guard<std::mutex> lk(mu);
        a = gen();
        b = gen();
    }
    char buf[64];
    snprintf(buf, sizeof buf, "%s%016llx%016llx", prefix, static_cast<unsigned long long>(a),
             static_cast<unsigned long long>(b));
    return buf;
}

void log_line(Options &opts, bool engine, int level, const char *fmt, ...)
{
    if (level > opts.log_level.load())
        return;
    std::string path;
    {
        std::lock_guard<std::mutex> lk(opts.text_mu);
        path = engine ? opts.engine_log : opts.client_log;
    }
    if (path.empty())
        return;
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    char stamp[32];
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    char line[1100];
    int n = snprintf(line, sizeof line, "[%s] %s\n", stamp, msg);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // One write per line: O_APPEND keeps lines of concurrent writers whole.
    ssize_t w = write(fd, line, std::min(static_cast<size_t>(n), sizeof line - 1));
    (void)w;
    close(fd);
}

// Returns when the bytes are paid for at bps bits per second; bps must not be zero. At 8,000,000
// bps, two back-to-back calls of 1,000,000 bytes return about one and two seconds from now.
std::chrono::steady_clock::time_point RateLimiter::reserve(uint64_t bytes, uint64_t bps)
{
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lk(mu_);
    // An idle limiter earns no credit: the window restarts now.
    if (next_ < now)
        next_ = now;
    auto cost = std::chrono::microseconds(static_cast<int64_t>(static_cast<double>(bytes) * 8.0 * 1e6 /
                                                               static_cast<double>(bps)));
    next_ += cost;
    return next_;
}

}  // namespace hk
