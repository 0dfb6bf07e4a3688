/*
 * Computes the MD5 or SHA-1 of a file as upper-case hex text. Both entry points only pick the
 * algorithm; FileDigest reads the file in pieces, so its size does not affect memory use. A null
 * path, a file that cannot be opened or a failed setup gives -1 and leaves out untouched.
 */
#include "core/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

int FileDigest(const EVP_MD* md, const char* path, char* out, size_t size)
{
    if (path == nullptr)
        return -1;
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "rb"));
    if (!file)
        return -1;
    // A large stream buffer keeps the number of read calls low; the digest
    // is fed in 1 KiB pieces from it.
    std::setvbuf(file.get(), nullptr, _IOFBF, 1 << 20);

    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE] = {0};
    unsigned int len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
        return -1;
    unsigned char chunk[1024];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0)
        EVP_DigestUpdate(ctx.get(), chunk, got);
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    ctx.reset();  // frees and wipes the context
    // The buffer still holds file content; unlike a plain memset, this wipe is not optimised away.
    OPENSSL_cleanse(chunk, sizeof chunk);

    char hex[2 * EVP_MAX_MD_SIZE + 1] = {0};
    static const char digits[] = "0123456789ABCDEF";
    for (unsigned int i = 0; i < len; ++i) {
        // The high half comes first, so byte 0x3F becomes "3F".
        hex[2 * i] = digits[digest[i] >> 4];
        hex[2 * i + 1] = digits[digest[i] & 0xF];
    }
    if (out != nullptr && size > 0) {
        std::memset(out, 0, size);
        // The full text needs 33 bytes for MD5 and 41 for SHA-1; a smaller out gets a shortened,
        // still terminated text and the result stays 0.
        const size_t n = std::min(std::strlen(hex), size - 1);
        std::memcpy(out, hex, n);
    }
    return 0;
}

}  // namespace

int file_md5(const char* path, char* out, size_t size)
{
    return FileDigest(EVP_md5(), path, out, size);
}

int file_sha1(const char* path, char* out, size_t size)
{
    return FileDigest(EVP_sha1(), path, out, size);
}
