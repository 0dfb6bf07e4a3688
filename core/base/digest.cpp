#include "core/base/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace {

struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

// Large direct reads, each handed to the digest whole: four times fewer
// calls than md5sum's 32 KiB and still inside the second-level cache.
// A small file gets a buffer of its own size, so digesting many small
// files costs no large allocation each.
constexpr size_t kMaxReadBlock = size_t(128) << 10;

int FileDigest(const EVP_MD* md, const char* path, char* out, size_t size)
{
    if (path == nullptr)
        return -1;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    FdCloser closer{fd};
    size_t block = kMaxReadBlock;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (st.st_size < static_cast<off_t>(kMaxReadBlock))
            block = std::max<size_t>(static_cast<size_t>(st.st_size) + 1, 512);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }

    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE] = {0};
    unsigned int len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
        return -1;
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[block]);
    if (!buf)
        return -1;
    size_t used = 0;  // high-water mark of the buffer, wiped at the end
    bool readFailed = false;
    for (;;) {
        const ssize_t got = ::read(fd, buf.get(), block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // A digest of the bytes before the failure is not the file's.
            readFailed = true;
            break;
        }
        if (got == 0)
            break;
        used = std::max(used, static_cast<size_t>(got));
        EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(got));
    }
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    ctx.reset();  // frees and wipes the context
    OPENSSL_cleanse(buf.get(), used);
    if (readFailed) {
        OPENSSL_cleanse(digest, sizeof digest);
        return -1;
    }

    char hex[2 * EVP_MAX_MD_SIZE + 1] = {0};
    static const char digits[] = "0123456789ABCDEF";
    for (unsigned int i = 0; i < len; ++i) {
        hex[2 * i] = digits[digest[i] >> 4];
        hex[2 * i + 1] = digits[digest[i] & 0xF];
    }
    if (out != nullptr && size > 0) {
        std::memset(out, 0, size);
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
