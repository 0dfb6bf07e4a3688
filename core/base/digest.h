// Upper-case hexadecimal digests of whole files.
#ifndef VELBROOK_CORE_DIGEST_H
#define VELBROOK_CORE_DIGEST_H

#include <cstddef>

// The MD5 (32 hex characters) or SHA-1 (40) of the file at path into out,
// cut to size - 1 characters. 0, or -1 (out untouched) when the file
// cannot be opened or a read fails.
int file_md5(const char* path, char* out, size_t size);
int file_sha1(const char* path, char* out, size_t size);

#endif
