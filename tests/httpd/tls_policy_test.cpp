// What the running local API offers in TLS: TLS 1.3, and TLS 1.2 with
// ECDHE and AEAD suites only; nothing with CBC, another AEAD mode, finite
// field groups or SHA-1 signatures. Each case is a real handshake of a
// client limited to what the case names (GnuTLS, and libcurl over OpenSSL
// as the curl program uses it), verifying the server's certificate, then
// one request over the connection.
#include "api_test_support.h"

#include <QFile>

#include <curl/curl.h>
#include <gnutls/gnutls.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

struct Negotiated {
    bool connected = false;  // handshake done and the request answered
    std::string error;       // why not
    gnutls_protocol_t version = GNUTLS_VERSION_UNKNOWN;
    gnutls_cipher_algorithm_t cipher = GNUTLS_CIPHER_UNKNOWN;
    gnutls_kx_algorithm_t kx = GNUTLS_KX_UNKNOWN;
    gnutls_mac_algorithm_t mac = GNUTLS_MAC_UNKNOWN;
    gnutls_sign_algorithm_t sign = GNUTLS_SIGN_UNKNOWN;
    gnutls_group_t group = GNUTLS_GROUP_INVALID;
    std::string answer;

    std::string Describe() const
    {
        auto text = [](const char* s) { return std::string(s ? s : "?"); };
        return text(gnutls_protocol_get_name(version)) + " " + text(gnutls_cipher_get_name(cipher)) + " " +
               text(gnutls_kx_get_name(kx)) + " " + text(gnutls_mac_get_name(mac)) + " " +
               text(gnutls_sign_get_name(sign)) + " " + text(gnutls_group_get_name(group)) + " " + error;
    }
};

// A GnuTLS client that offers only what priority allows, trusts only the
// local API's certificate and checks it for localhost; then GET app.
Negotiated HandshakeWith(int port, const std::string& certFile, const std::string& priority)
{
    Negotiated n;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        n.error = "no TCP connection";
        if (fd >= 0)
            close(fd);
        return n;
    }
    gnutls_certificate_credentials_t cred = nullptr;
    gnutls_session_t session = nullptr;
    const char* badPriority = nullptr;
    int r = gnutls_certificate_allocate_credentials(&cred);
    if (r >= 0)
        r = gnutls_certificate_set_x509_trust_file(cred, certFile.c_str(), GNUTLS_X509_FMT_PEM) == 1 ? 0 : -1;
    if (r >= 0)
        r = gnutls_init(&session, GNUTLS_CLIENT);
    if (r >= 0)
        r = gnutls_priority_set_direct(session, priority.c_str(), &badPriority);
    if (r < 0) {
        // The client's own set-up: the test itself is wrong.
        n.error = "client set-up failed at " + std::string(badPriority ? badPriority : "?");
        ADD_FAILURE() << n.error << " for " << priority;
    } else {
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred);
        gnutls_server_name_set(session, GNUTLS_NAME_DNS, "localhost", 9);
        gnutls_session_set_verify_cert(session, "localhost", 0);
        gnutls_transport_set_int(session, fd);
        gnutls_handshake_set_timeout(session, 20000);
        gnutls_record_set_timeout(session, 20000);
        do {
            r = gnutls_handshake(session);
        } while (r < 0 && gnutls_error_is_fatal(r) == 0);
        if (r < 0) {
            n.error = gnutls_strerror(r);
        } else {
            n.version = gnutls_protocol_get_version(session);
            n.cipher = gnutls_cipher_get(session);
            n.kx = gnutls_kx_get(session);
            n.mac = gnutls_mac_get(session);
            n.sign = static_cast<gnutls_sign_algorithm_t>(gnutls_sign_algorithm_get(session));
            n.group = gnutls_group_get(session);
            const std::string request = "GET /halvo/local/v1/app HTTP/1.1\r\nHost: localhost:" +
                                        std::to_string(port) + "\r\nConnection: close\r\n\r\n";
            bool sent = gnutls_record_send(session, request.data(), request.size()) ==
                        static_cast<ssize_t>(request.size());
            char buf[4096];
            ssize_t got;
            while (sent && ((got = gnutls_record_recv(session, buf, sizeof buf)) > 0 ||
                            got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED)) {
                if (got > 0)
                    n.answer.append(buf, static_cast<size_t>(got));
            }
            n.connected = n.answer.rfind("HTTP/1.1 200", 0) == 0;
            if (!n.connected)
                n.error = "answer: " + n.answer.substr(0, 80);
        }
    }
    if (session)
        gnutls_deinit(session);
    if (cred)
        gnutls_certificate_free_credentials(cred);
    close(fd);
    return n;
}

size_t Discard(char*, size_t size, size_t count, void*)
{
    return size * count;
}

// libcurl (OpenSSL) at TLS 1.2 with an OpenSSL cipher list, or at its
// defaults (TLS 1.3) when ciphers is empty: the transfer's result code.
CURLcode CurlGetApp(int port, const std::string& certFile, bool tls12, const char* ciphers)
{
    CURL* curl = curl_easy_init();
    const std::string url = "https://localhost:" + std::to_string(port) + "/halvo/local/v1/app";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, certFile.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    if (tls12)
        curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2 | CURL_SSLVERSION_MAX_TLSv1_2);
    if (ciphers)
        curl_easy_setopt(curl, CURLOPT_SSL_CIPHER_LIST, ciphers);
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return code;
}

class TlsPolicy : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(env.ok());
        port = env.port();
        certFile = QFile::encodeName(env.httpd().CertificateFile()).toStdString();
        ASSERT_FALSE(certFile.empty());
    }
    ApiEnv env;
    int port = 0;
    std::string certFile;
};

// The client's limits on top of GnuTLS's defaults.
const char kTls12[] = "NORMAL:-VERS-ALL:+VERS-TLS1.2";
const char kTls13[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

TEST_F(TlsPolicy, Tls13AndTls12EcdheAeadSuitesConnect)
{
    struct Case {
        std::string limits;
        gnutls_protocol_t version;
        gnutls_cipher_algorithm_t cipher;  // UNKNOWN: any AEAD of the three
    };
    const Case cases[] = {
        {"NORMAL", GNUTLS_TLS1_3, GNUTLS_CIPHER_UNKNOWN},
        {kTls12, GNUTLS_TLS1_2, GNUTLS_CIPHER_UNKNOWN},
        {std::string(kTls13) + ":-CIPHER-ALL:+AES-128-GCM", GNUTLS_TLS1_3, GNUTLS_CIPHER_AES_128_GCM},
        {std::string(kTls13) + ":-CIPHER-ALL:+AES-256-GCM", GNUTLS_TLS1_3, GNUTLS_CIPHER_AES_256_GCM},
        {std::string(kTls13) + ":-CIPHER-ALL:+CHACHA20-POLY1305", GNUTLS_TLS1_3, GNUTLS_CIPHER_CHACHA20_POLY1305},
        {std::string(kTls12) + ":-CIPHER-ALL:+AES-128-GCM", GNUTLS_TLS1_2, GNUTLS_CIPHER_AES_128_GCM},
        {std::string(kTls12) + ":-CIPHER-ALL:+AES-256-GCM", GNUTLS_TLS1_2, GNUTLS_CIPHER_AES_256_GCM},
        {std::string(kTls12) + ":-CIPHER-ALL:+CHACHA20-POLY1305", GNUTLS_TLS1_2, GNUTLS_CIPHER_CHACHA20_POLY1305},
        // Every curve group a browser offers.
        {std::string(kTls13) + ":-GROUP-ALL:+GROUP-X25519", GNUTLS_TLS1_3, GNUTLS_CIPHER_UNKNOWN},
        {std::string(kTls13) + ":-GROUP-ALL:+GROUP-SECP256R1", GNUTLS_TLS1_3, GNUTLS_CIPHER_UNKNOWN},
        {std::string(kTls12) + ":-GROUP-ALL:+GROUP-SECP384R1", GNUTLS_TLS1_2, GNUTLS_CIPHER_UNKNOWN},
    };
    for (const Case& c : cases) {
        const Negotiated n = HandshakeWith(port, certFile, c.limits);
        ASSERT_TRUE(n.connected) << c.limits << ": " << n.Describe();
        EXPECT_NE(n.answer.find("\"error\":0"), std::string::npos) << n.answer;
        EXPECT_EQ(n.version, c.version) << c.limits << ": " << n.Describe();
        EXPECT_TRUE(n.cipher == GNUTLS_CIPHER_AES_128_GCM || n.cipher == GNUTLS_CIPHER_AES_256_GCM ||
                    n.cipher == GNUTLS_CIPHER_CHACHA20_POLY1305)
            << c.limits << ": " << n.Describe();
        if (c.cipher != GNUTLS_CIPHER_UNKNOWN) {
            EXPECT_EQ(n.cipher, c.cipher) << c.limits << ": " << n.Describe();
        }
        EXPECT_EQ(n.mac, GNUTLS_MAC_AEAD) << c.limits << ": " << n.Describe();
        // The key exchange is always ephemeral elliptic-curve Diffie-Hellman
        // (TLS 1.3 names no separate key exchange).
        if (n.version == GNUTLS_TLS1_2) {
            EXPECT_EQ(n.kx, GNUTLS_KX_ECDHE_ECDSA) << c.limits << ": " << n.Describe();
        }
        const char* group = gnutls_group_get_name(n.group);
        EXPECT_TRUE(group != nullptr && std::string(group).rfind("FFDHE", 0) != 0) << n.Describe();
        // The server's signature over the handshake is never SHA-1.
        ASSERT_NE(n.sign, GNUTLS_SIGN_UNKNOWN) << c.limits << ": " << n.Describe();
        EXPECT_NE(gnutls_sign_get_hash_algorithm(n.sign), GNUTLS_DIG_SHA1) << c.limits << ": " << n.Describe();
    }
}

TEST_F(TlsPolicy, CbcOtherAeadFiniteFieldAndSha1OffersAreRefused)
{
    const std::string refused[] = {
        // Each of these got a connection from GnuTLS's default server
        // priorities (NORMAL, TLS 1.2 and 1.3).
        // The obsolete CBC suites.
        std::string(kTls12) + ":-CIPHER-ALL:+AES-128-CBC:+AES-256-CBC:-MAC-ALL:+SHA1",
        // An AEAD mode that is not one of the three.
        std::string(kTls12) + ":-CIPHER-ALL:+AES-128-CCM:+AES-256-CCM",
        std::string(kTls13) + ":-CIPHER-ALL:+AES-128-CCM",
        // Only SHA-1 signatures accepted by the client.
        std::string(kTls12) + ":-SIGN-ALL:+SIGN-ECDSA-SHA1:+SIGN-RSA-SHA1",
        // Only finite-field Diffie-Hellman groups.
        std::string(kTls13) + ":-GROUP-ALL:+GROUP-FFDHE2048:+GROUP-FFDHE3072",
    };
    for (const std::string& limits : refused) {
        const Negotiated n = HandshakeWith(port, certFile, limits);
        EXPECT_FALSE(n.connected) << limits << " was accepted: " << n.Describe();
    }
    // The server still serves after the refusals.
    EXPECT_TRUE(HandshakeWith(port, certFile, "NORMAL").connected);
}

TEST_F(TlsPolicy, CurlOverOpenSslConnectsAtTls13AndTls12ButNotWithCbc)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    EXPECT_EQ(CurlGetApp(port, certFile, false, nullptr), CURLE_OK);
    EXPECT_EQ(CurlGetApp(port, certFile, true, nullptr), CURLE_OK);
    EXPECT_EQ(CurlGetApp(port, certFile, true, "ECDHE-ECDSA-AES128-GCM-SHA256"), CURLE_OK);
    EXPECT_EQ(CurlGetApp(port, certFile, true, "ECDHE-ECDSA-CHACHA20-POLY1305"), CURLE_OK);
    EXPECT_NE(CurlGetApp(port, certFile, true, "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384"), CURLE_OK);
}

}  // namespace
