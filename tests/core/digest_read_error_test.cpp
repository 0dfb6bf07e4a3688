// File digests when the disk fails part-way through a file. This program
// interposes read(): once armed, reads of one chosen file hand out a few
// bytes and then fail with EIO, as a failing disk does. Its own program, so
// no other test reads through the interposer.
#include "core/base/digest.h"
#include "core/package_builder.h"
#include "core/base/trace_log.h"
#include "test_dirs.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The file whose reads fail, and how many of its bytes are read first.
char g_failingPath[PATH_MAX];
std::atomic<bool> g_armed{false};
std::atomic<long> g_bytesLeft{0};

bool IsFailingFile(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    return std::strcmp(target, g_failingPath) == 0;
}

// Reads of path fail with EIO once bytesFirst bytes were read.
class FailingReads {
public:
    FailingReads(const QString& path, long bytesFirst)
    {
        const QByteArray p = path.toUtf8();
        qstrncpy(g_failingPath, p.constData(), sizeof g_failingPath);
        g_bytesLeft = bytesFirst;
        g_armed = true;
    }
    ~FailingReads() { g_armed = false; }
};

std::string Field(const char* f, size_t n)
{
    return std::string(f, strnlen(f, n));
}

}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t count)
{
    using ReadFn = ssize_t (*)(int, void*, size_t);
    static const ReadFn real = reinterpret_cast<ReadFn>(dlsym(RTLD_NEXT, "read"));
    if (g_armed && IsFailingFile(fd)) {
        const long left = g_bytesLeft;
        if (left <= 0) {
            errno = EIO;
            return -1;
        }
        const ssize_t got = real(fd, buf, std::min<size_t>(count, static_cast<size_t>(left)));
        if (got > 0)
            g_bytesLeft -= got;
        return got;
    }
    return real(fd, buf, count);
}

namespace {

TEST(DigestReadError, AFailedReadFailsTheDigestAndLeavesTheOutputAlone)
{
    TestDir dir;
    const QString path = dir.file("data.bin");
    WriteAll(path, QByteArray(64 * 1024, 'd'));
    const QByteArray p = path.toUtf8();
    char whole[128] = {0};
    ASSERT_EQ(file_md5(p.constData(), whole, sizeof whole), 0);

    using DigestFn = int (*)(const char*, char*, size_t);
    const struct {
        const char* name;
        DigestFn digest;
    } digests[] = {{"md5", file_md5}, {"sha1", file_sha1}};
    for (const auto& d : digests) {
        for (const long bytesFirst : {0L, 1L, 4096L, 64L * 1024 - 1}) {
            SCOPED_TRACE(testing::Message() << d.name << " after " << bytesFirst << " bytes");
            char out[128] = "untouched";
            {
                FailingReads failing(path, bytesFirst);
                EXPECT_EQ(d.digest(p.constData(), out, sizeof out), -1);
            }
            EXPECT_STREQ(out, "untouched");
        }
    }
    // The interposer itself changes nothing once disarmed.
    char again[128] = {0};
    ASSERT_EQ(file_md5(p.constData(), again, sizeof again), 0);
    EXPECT_STREQ(again, whole);
}

TEST(DigestReadError, AnEntryWhoseDigestFailsGoesWithoutOne)
{
    ScopedAppData appData;
    TestDir dir;
    const QString path = dir.file("failing.txt");
    WriteAll(path, QByteArray(5000, 'f'));
    for (const int method : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "digest method " << method);
        FileEnt e;
        {
            FailingReads failing(path, 1024);
            ASSERT_EQ(0, BuildFileEnt(path, "/", 5, 1400, method, e));
        }
        EXPECT_EQ(1, e.type);
        EXPECT_EQ(5000, e.size);
        EXPECT_EQ(method, e.digest_method);
        EXPECT_EQ("", Field(e.digest, sizeof e.digest));
    }
    EXPECT_TRUE(ReadAll(TraceLogPathForToday()).contains(
        (path + " [error: digest failed, no digest sent]").toUtf8()));
}

}  // namespace
