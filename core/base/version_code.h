// Version texts of the client.
#ifndef VELBROOK_CORE_VERSION_CODE_H
#define VELBROOK_CORE_VERSION_CODE_H

#include <cstddef>

// The core version "1.0.14" into out (cut to size - 1). Returns 0.
int getcoreversion(char* out, size_t size);

// The three versions without their dots, joined by '.':
// ("1.0.14", "2.3.1", "1.5.0") -> "1014.231.150". Each version counts with
// at most 31 characters; the result is cut to size - 1. Returns 0.
int getversioncode(const char* core, const char* library, const char* engine,
                   char* out, size_t size);

#endif
