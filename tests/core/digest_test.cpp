/*
 * Runs the MD5 and SHA-1 file digests over files with known results, then over short output
 * buffers and unreadable inputs. Success returns 0 and writes uppercase hex text; failure returns
 * -1 and must leave the caller's buffer as it was.
 */
#include "core/base/digest.h"
#include "test_dirs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(Digest, KnownFiles)
{
    TestDir dir;
    struct Case {
        QByteArray content;
        const char* md5;
        const char* sha1;
    } cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"The quick brown fox jumps over the lazy dog", "9E107D9D372BB6826BD81D3542A419D6",
         "2FD4E1C67A2D28FCED849EE1BB76E7391B93EB12"},
        // Crosses many 1 KiB read pieces and ends inside one.
        {QByteArray(1000000, 'a'), "7707D6AE4E027C70EEA2A935C2296F21",
         "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
    };
    // The counter gives each case its own file, f0 to f3, so no case reads content left by the one
    // before.
    int n = 0;
    for (const Case& c : cases) {
        const QString path = dir.file(QString("f%1").arg(n++));
        WriteAll(path, c.content);
        const QByteArray p = path.toUtf8();
        char md5[128], sha1[128];
        ASSERT_EQ(file_md5(p.constData(), md5, sizeof md5), 0);
        ASSERT_EQ(file_sha1(p.constData(), sha1, sizeof sha1), 0);
        EXPECT_STREQ(md5, c.md5) << c.content.size();
        EXPECT_STREQ(sha1, c.sha1) << c.content.size();
    }
}

TEST(Digest, SmallOutputGetsTheFirstCharacters)
{
    TestDir dir;
    WriteAll(dir.file("abc"), "abc");
    const QByteArray p = dir.file("abc").toUtf8();
    char out[16];
    // Without zeros in the buffer, the string comparison passes only if the digest call writes a
    // terminator inside the 16 bytes.
    std::memset(out, 'x', sizeof out);
    ASSERT_EQ(file_md5(p.constData(), out, sizeof out), 0);
    // 16 bytes hold 15 of the 32 MD5 characters plus the terminator. A short buffer cuts the text
    // but still counts as success.
    EXPECT_STREQ(out, "900150983CD24FB");
    ASSERT_EQ(file_sha1(p.constData(), out, sizeof out), 0);
    EXPECT_STREQ(out, "A9993E364706816");
}

TEST(Digest, UnopenableFileLeavesOutputAlone)
{
    TestDir dir;
    // The marker text must survive all three failing calls, which share this buffer.
    char out[128] = "untouched";
    EXPECT_EQ(file_md5(dir.file("missing").toUtf8().constData(), out, sizeof out), -1);
    EXPECT_EQ(file_sha1(dir.file("missing").toUtf8().constData(), out, sizeof out), -1);
    EXPECT_EQ(file_md5(nullptr, out, sizeof out), -1);
    EXPECT_STREQ(out, "untouched");
}

TEST(Digest, AFolderIsAReadErrorNotAnEmptyFile)
{
    // A folder opens on Linux but its reads fail (EISDIR): that is a failed
    // digest, not the digest of empty input.
    TestDir dir;
    // Opening succeeds here, so the marker also shows that nothing is written before the reads
    // have succeeded.
    char out[128] = "untouched";
    EXPECT_EQ(file_md5(dir.path().toUtf8().constData(), out, sizeof out), -1);
    EXPECT_EQ(file_sha1(dir.path().toUtf8().constData(), out, sizeof out), -1);
    EXPECT_STREQ(out, "untouched");
}

}  // namespace
