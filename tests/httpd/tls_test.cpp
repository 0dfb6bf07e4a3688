// The TLS key and certificate: found in the program's folder, else in the
// application data folder, made there when missing; and the server's start
// on its port.
#include "api_test_support.h"

#include "httpd/tls_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

mode_t ModeOf(const QString& path)
{
    struct stat st;
    return stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// A free port on 127.0.0.1 right now.
int FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// The usual umask for the test's span, under which files not made
// owner-only on purpose come out 0644.
struct UsualUmask {
    mode_t old = umask(022);
    ~UsualUmask() { umask(old); }
};

struct Pair {
    TlsPair p;
    ~Pair()
    {
        std::free(p.key);
        std::free(p.certificate);
    }
};

}  // namespace

TEST(TlsFiles, MadeOnceInTheDataFolderWithAPrivateKey)
{
    UsualUmask umask022;
    TempFolder app;
    TempFolder root;
    const QString data = root.file("data/deeper");
    Pair made;
    QString why;
    ASSERT_TRUE(FindOrMakeTlsPair(app.path(), data, "localhost", made.p, &why)) << why.toStdString();
    EXPECT_EQ(data + "/localhost.key", made.p.keyFile);
    EXPECT_EQ(data + "/localhost.crt", made.p.certFile);
    // Owner-only, the certificate too, in folders made 0700 whatever the umask.
    EXPECT_EQ(0600u, ModeOf(made.p.keyFile));
    EXPECT_EQ(0600u, ModeOf(made.p.certFile));
    EXPECT_EQ(0700u, ModeOf(data));
    EXPECT_EQ(0700u, ModeOf(root.file("data")));
    // Only the two files: no temporary file is left behind.
    EXPECT_EQ(2, QDir(data).entryList(QDir::Files | QDir::Hidden).size());
    EXPECT_NE(nullptr, std::strstr(made.p.key, "PRIVATE KEY"));

    // An ECDSA P-256 certificate for localhost and both loopback addresses.
    gnutls_x509_crt_t crt;
    ASSERT_GE(gnutls_x509_crt_init(&crt), 0);
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(made.p.certificate),
                     static_cast<unsigned>(std::strlen(made.p.certificate))};
    ASSERT_GE(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_PEM), 0);
    unsigned bits = 0;
    EXPECT_EQ(GNUTLS_PK_ECDSA, gnutls_x509_crt_get_pk_algorithm(crt, &bits));
    EXPECT_EQ(256u, bits);
    for (const char* name : {"localhost", "127.0.0.1", "::1"})
        EXPECT_NE(0u, gnutls_x509_crt_check_hostname(crt, name)) << name;
    EXPECT_EQ(0u, gnutls_x509_crt_check_hostname(crt, "evil.example"));
    gnutls_x509_crt_deinit(crt);

    // The next start takes the same pair, and a pair left readable by an
    // older client (certificate 0644) becomes owner-only again.
    chmod(QFile::encodeName(made.p.certFile).constData(), 0644);
    Pair again;
    ASSERT_TRUE(FindOrMakeTlsPair(app.path(), data, "localhost", again.p, nullptr));
    EXPECT_STREQ(made.p.key, again.p.key);
    EXPECT_STREQ(made.p.certificate, again.p.certificate);
    EXPECT_EQ(0600u, ModeOf(made.p.certFile));
}

TEST(TlsFiles, InstalledPairFirstBrokenPairsReplaced)
{
    TempFolder app;
    TempFolder data;
    std::string key, cert;
    ASSERT_TRUE(MakeSelfSignedPair("api.velbrook.local", key, cert));
    ASSERT_TRUE(WriteFileAtomically(app.file("api.velbrook.local.key"), key, 0600));
    ASSERT_TRUE(WriteFileAtomically(app.file("api.velbrook.local.crt"), cert, 0644));
    Pair installed;
    ASSERT_TRUE(FindOrMakeTlsPair(app.path(), data.path(), "api.velbrook.local", installed.p, nullptr));
    EXPECT_EQ(app.file("api.velbrook.local.key"), installed.p.keyFile);
    EXPECT_TRUE(QDir(data.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());

    // A broken pair (empty key, a key of another certificate, garbage) is
    // passed over and a usable one made in the data folder.
    std::string otherKey, otherCert;
    ASSERT_TRUE(MakeSelfSignedPair("localhost", otherKey, otherCert));
    const std::pair<std::string, std::string> broken[] = {
        {"", cert}, {otherKey, cert}, {"garbage", "garbage"}};
    for (const auto& [k, c] : broken) {
        WriteFile(app.file("localhost.key"), QByteArray::fromStdString(k));
        WriteFile(app.file("localhost.crt"), QByteArray::fromStdString(c));
        QFile::remove(data.file("localhost.key"));
        QFile::remove(data.file("localhost.crt"));
        Pair p;
        ASSERT_TRUE(FindOrMakeTlsPair(app.path(), data.path(), "localhost", p.p, nullptr));
        EXPECT_EQ(data.file("localhost.key"), p.p.keyFile);
        EXPECT_TRUE(TlsPairUsable(p.p.key, p.p.certificate));
    }
    EXPECT_FALSE(TlsPairUsable(otherKey.c_str(), cert.c_str()));
    EXPECT_FALSE(TlsPairUsable(nullptr, cert.c_str()));

    // A host name that is not a plain file name is refused.
    Pair bad;
    QString why;
    EXPECT_FALSE(FindOrMakeTlsPair(app.path(), data.path(), "../x", bad.p, &why));
    EXPECT_FALSE(why.isEmpty());
    EXPECT_EQ(nullptr, bad.p.key);
}

TEST(TlsFiles, LoadFile)
{
    TempFolder t;
    EXPECT_EQ(nullptr, load_file(QFile::encodeName(t.file("missing")).constData()));
    WriteFile(t.file("empty"), "");
    EXPECT_EQ(nullptr, load_file(QFile::encodeName(t.file("empty")).constData()));
    WriteFile(t.file("text"), "abc");
    char* text = load_file(QFile::encodeName(t.file("text")).constData());
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("abc", text);
    std::free(text);
}

TEST(HttpdStart, PortFromTheOffsetAndFailures)
{
    TempFolder app;
    TempFolder data;
    {
        HalvoHttpd httpd(nullptr, nullptr);
        HttpdConfig config;
        config.appDir = app.path();
        config.dataDir = data.path();
        httpd.SetConfig(config);
        const int port = FreePort();
        ASSERT_EQ(0, httpd.StartHttpdServer(port - 8887));
        EXPECT_EQ(port, httpd.Port());
        EXPECT_TRUE(httpd.IsRunning());
        // A second server cannot take the same port.
        HalvoHttpd second(nullptr, nullptr);
        second.SetConfig(config);
        EXPECT_EQ(-1, second.StartHttpdServer(port - 8887));
        EXPECT_FALSE(second.IsRunning());
        httpd.StopHttpdServer();
        EXPECT_EQ(0, httpd.Port());
        httpd.StopHttpdServer();  // twice is harmless
    }
    {
        // No pair anywhere and a data folder that cannot be made.
        HalvoHttpd httpd(nullptr, nullptr);
        HttpdConfig config;
        config.port = 0;
        config.appDir = app.path();
        WriteFile(app.file("plainfile"), "x");
        config.dataDir = app.file("plainfile/sub");
        httpd.SetConfig(config);
        EXPECT_EQ(-1, httpd.StartHttpdServer(1000));
        EXPECT_FALSE(httpd.IsRunning());
    }
}
