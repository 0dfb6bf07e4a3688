/*
 * Formats the core version and joins three version texts into one code.
 */
#include "core/base/version_code.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int kCoreMajor = 1;
constexpr int kCoreMinor = 0;
constexpr int kCorePatch = 14;

// Copies at most 31 characters of version and drops every '.'.
void WithoutDots(const char* version, char (&out)[32])
{
    std::memset(out, 0, sizeof out);
    size_t n = 0;
    // i counts the characters read, dots included, and n those kept, so the last byte of out stays
    // zero. A null version gives empty text, and its separator in getversioncode remains.
    for (size_t i = 0; version != nullptr && version[i] != '\0' && i < sizeof out - 1; ++i) {
        if (version[i] != '.')
            out[n++] = version[i];
    }
}

}  // namespace

int getcoreversion(char* out, size_t size)
{
    if (out != nullptr && size > 0)
        std::snprintf(out, size, "%d.%d.%d", kCoreMajor, kCoreMinor, kCorePatch);
    return 0;
}

int getversioncode(const char* core, const char* library, const char* engine,
                   char* out, size_t size)
{
    char c[32], l[32], e[32];
    WithoutDots(core, c);
    WithoutDots(library, l);
    WithoutDots(engine, e);
    if (out != nullptr && size > 0)
        std::snprintf(out, size, "%s.%s.%s", c, l, e);
    return 0;
}
