/*
 * Supplies the TLS key and certificate as PEM text, from files when a usable pair exists and newly
 * generated otherwise. FindOrMakeTlsPair drives the rest: it tries the two folders in turn, and
 * only then generates a pair, writes both files and reads them back. Found and generated pairs
 * pass through the same LoadPair, so both meet the same checks. GnuTLS objects sit in small
 * holders that release them on every return path, while the buffers in TlsPair come from malloc
 * and belong to the caller after success.
 */
#include "httpd/tls_files.h"

#include "core/base/private_files.h"

#include <QFile>
#include <QFileInfo>

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Below the 825 days that some platforms accept for a TLS server
// certificate.
constexpr long kCertificateDays = 800;

// Holds a buffer that GnuTLS allocates during an export, so it must go back through gnutls_free.
// One that was never filled holds null, which is harmless to free.
struct Datum {
    gnutls_datum_t d{nullptr, 0};
    ~Datum() { gnutls_free(d.data); }
};

// The handle stays null until init succeeds, hence the test before deinit. Do not copy a holder:
// both copies would release the same handle.
struct PrivKey {
    gnutls_x509_privkey_t k = nullptr;
    ~PrivKey() { if (k) gnutls_x509_privkey_deinit(k); }
};

struct Crt {
    gnutls_x509_crt_t c = nullptr;
    ~Crt() { if (c) gnutls_x509_crt_deinit(c); }
};

// Borrows the text without copying it, so the text must outlive the datum. The cast is needed only
// because gnutls_datum_t has a non-const pointer; the size leaves out the NUL.
gnutls_datum_t DatumOf(const char* text)
{
    gnutls_datum_t d;
    d.data = reinterpret_cast<unsigned char*>(const_cast<char*>(text));
    d.size = static_cast<unsigned>(std::strlen(text));
    return d;
}

// GNUTLS_FSAN_APPEND adds to the names already present; without it each call would replace the
// earlier ones.
bool AddSan(gnutls_x509_crt_t crt, gnutls_x509_subject_alt_name_t type, const void* data,
            unsigned size)
{
    return gnutls_x509_crt_set_subject_alt_name(crt, type, data, size, GNUTLS_FSAN_APPEND) >= 0;
}

// Resetting the pointers makes a second call harmless, which happens when LoadPair fails and the
// caller's fail step frees again.
void FreePair(TlsPair& pair)
{
    std::free(pair.key);
    std::free(pair.certificate);
    pair.key = nullptr;
    pair.certificate = nullptr;
}

// Overwrites the pair's pointers without freeing them, so the pair must come in empty. A failure
// leaves them null again, ready for a try in the next folder; the file names are set only on
// success.
bool LoadPair(const QString& folder, const QString& hostName, TlsPair& pair)
{
    const QString keyFile = folder + QLatin1Char('/') + hostName + QLatin1String(".key");
    const QString certFile = folder + QLatin1Char('/') + hostName + QLatin1String(".crt");
    pair.key = load_file(QFile::encodeName(keyFile).constData());
    pair.certificate = load_file(QFile::encodeName(certFile).constData());
    if (pair.key == nullptr || pair.certificate == nullptr ||
        !TlsPairUsable(pair.key, pair.certificate)) {
        FreePair(pair);
        return false;
    }
    pair.keyFile = keyFile;
    pair.certFile = certFile;
    return true;
}

}  // namespace

// Opens the file twice, once to measure it and once to read it. If it shrinks in between, the
// short read gives null; if it grows, only the measured length is returned.
char* load_file(const char* path)
{
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr)
        return nullptr;
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0)
        size = std::ftell(f);
    std::fclose(f);
    // Covers an empty file as well as a failed seek or tell, which leaves -1.
    if (size <= 0)
        return nullptr;
    f = std::fopen(path, "rb");
    if (f == nullptr)
        return nullptr;
    char* buffer = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
    if (buffer == nullptr) {
        std::fclose(f);
        return nullptr;
    }
    buffer[size] = '\0';
    const size_t got = std::fread(buffer, 1, static_cast<size_t>(size), f);
    std::fclose(f);
    if (got != static_cast<size_t>(size)) {
        std::free(buffer);
        return nullptr;
    }
    return buffer;
}

bool TlsPairUsable(const char* keyPem, const char* certPem)
{
    if (keyPem == nullptr || certPem == nullptr)
        return false;
    gnutls_certificate_credentials_t cred = nullptr;
    if (gnutls_certificate_allocate_credentials(&cred) < 0)
        return false;
    const gnutls_datum_t k = DatumOf(keyPem);
    const gnutls_datum_t c = DatumOf(certPem);
    // Besides parsing both texts, GnuTLS refuses a key that does not match the certificate here.
    // The credentials serve only for this test and are freed at once.
    const bool accepted = gnutls_certificate_set_x509_key_mem(cred, &c, &k, GNUTLS_X509_FMT_PEM) >= 0;
    gnutls_certificate_free_credentials(cred);
    if (!accepted)
        return false;
    Crt crt;
    if (gnutls_x509_crt_init(&crt.c) < 0 || gnutls_x509_crt_import(crt.c, &c, GNUTLS_X509_FMT_PEM) < 0)
        return false;
    // -1 means the time could not be read. A certificate with 12 hours left counts as unusable, so
    // one in the data folder is replaced before it runs out.
    const time_t expires = gnutls_x509_crt_get_expiration_time(crt.c);
    return expires != static_cast<time_t>(-1) && expires > std::time(nullptr) + 86400;
}

// The output strings are assigned only after every step has succeeded, so a failure leaves them as
// they were.
bool MakeSelfSignedPair(const QString& hostName, std::string& keyPem, std::string& certPem)
{
    PrivKey key;
    Crt crt;
    if (gnutls_x509_privkey_init(&key.k) < 0 ||
        gnutls_x509_privkey_generate(key.k, GNUTLS_PK_ECDSA,
                                     GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) < 0)
        return false;
    if (gnutls_x509_crt_init(&crt.c) < 0 || gnutls_x509_crt_set_version(crt.c, 3) < 0)
        return false;
    unsigned char serial[16];
    if (gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial) < 0)
        return false;
    serial[0] &= 0x7f;  // a positive serial number
    // Makes the first byte nonzero, so the serial number cannot be zero: a random 0x80 becomes
    // 0x00 by the mask and 0x01 here.
    serial[0] |= 0x01;
    const time_t now = std::time(nullptr);
    const QByteArray name = hostName.toUtf8();
    static const unsigned char kLoopback4[4] = {127, 0, 0, 1};
    static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const char kLocalhost[] = "localhost";
    // Validity starts an hour in the past, so a clock that runs slightly behind still accepts the
    // new certificate.
    if (gnutls_x509_crt_set_serial(crt.c, serial, sizeof serial) < 0 ||
        gnutls_x509_crt_set_activation_time(crt.c, now - 3600) < 0 ||
        gnutls_x509_crt_set_expiration_time(crt.c, now + kCertificateDays * 86400) < 0 ||
        gnutls_x509_crt_set_dn_by_oid(crt.c, GNUTLS_OID_X520_COMMON_NAME, 0, name.constData(),
                                      static_cast<unsigned>(name.size())) < 0 ||
        !AddSan(crt.c, GNUTLS_SAN_DNSNAME, kLocalhost, sizeof kLocalhost - 1) ||
        !AddSan(crt.c, GNUTLS_SAN_IPADDRESS, kLoopback4, sizeof kLoopback4) ||
        !AddSan(crt.c, GNUTLS_SAN_IPADDRESS, kLoopback6, sizeof kLoopback6))
        return false;
    // localhost is already in the list, so it is not added a second time.
    if (name != kLocalhost &&
        !AddSan(crt.c, GNUTLS_SAN_DNSNAME, name.constData(), static_cast<unsigned>(name.size())))
        return false;
    // Signing comes last because the signature covers all fields set before it. Passing the
    // certificate as its own issuer makes it self-signed; the 0 in the basic constraints says that
    // it is no certificate authority.
    if (gnutls_x509_crt_set_basic_constraints(crt.c, 0, -1) < 0 ||
        gnutls_x509_crt_set_key_usage(crt.c, GNUTLS_KEY_DIGITAL_SIGNATURE) < 0 ||
        gnutls_x509_crt_set_key_purpose_oid(crt.c, GNUTLS_KP_TLS_WWW_SERVER, 0) < 0 ||
        gnutls_x509_crt_set_key(crt.c, key.k) < 0 ||
        gnutls_x509_crt_sign2(crt.c, crt.c, key.k, GNUTLS_DIG_SHA256, 0) < 0)
        return false;
    Datum k;
    Datum c;
    if (gnutls_x509_privkey_export2(key.k, GNUTLS_X509_FMT_PEM, &k.d) < 0 ||
        gnutls_x509_crt_export2(crt.c, GNUTLS_X509_FMT_PEM, &c.d) < 0)
        return false;
    keyPem.assign(reinterpret_cast<const char*>(k.d.data), k.d.size);
    certPem.assign(reinterpret_cast<const char*>(c.d.data), c.d.size);
    // The key text is a secret: wipe the library's copy before it is freed.
    gnutls_memset(k.d.data, 0, k.d.size);
    return true;
}

// Until the rename, path keeps its old content, and a failure at any step leaves it untouched.
// Empty data gives an empty file.
bool WriteFileAtomically(const QString& path, const std::string& data, unsigned mode)
{
    const QFileInfo info(path);
    QByteArray pattern =
        QFile::encodeName(info.absolutePath() + QLatin1String("/.") + info.fileName() + QLatin1String(".XXXXXX"));
    // mkstemp creates the file with mode 0600, so the data is never readable
    // by others, not even for a moment.
    const int fd = mkstemp(pattern.data());
    if (fd < 0)
        return false;
    // Sets the exact mode whatever the umask is.
    bool ok = fchmod(fd, static_cast<mode_t>(mode)) == 0;
    size_t done = 0;
    // write may take only part of the data, so each round goes on from done. An interrupted call
    // is repeated; a result of 0 counts as failure, so the loop cannot spin.
    while (ok && done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file. close stands first in its expression so that it also runs after an earlier
    // failure.
    ok = ok && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    if (ok)
        ok = rename(pattern.constData(), QFile::encodeName(path).constData()) == 0;
    if (!ok)
        unlink(pattern.constData());
    return ok;
}

bool FindOrMakeTlsPair(const QString& appDir, const QString& dataDir, const QString& hostName,
                       TlsPair& pair, QString* error)
{
    // Returns false so that callers can leave with one statement, and leaves the pair without
    // buffers.
    auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        FreePair(pair);
        return false;
    };
    // The name becomes part of file names, so it must not lead to another folder: "localhost"
    // passes, "../x" does not.
    if (hostName.isEmpty() || hostName.contains(QLatin1Char('/')) ||
        hostName.contains(QLatin1Char('\\')) || hostName.startsWith(QLatin1Char('.')))
        return fail(QStringLiteral("the local API host name is not a plain name"));
    // An unusable pair here is not an error; the search simply moves on to the data folder.
    if (!appDir.isEmpty() && LoadPair(appDir, hostName, pair))
        return true;
    if (dataDir.isEmpty())
        return fail(QStringLiteral("no application data folder"));
    if (LoadPair(dataDir, hostName, pair)) {
        // A pair made by an older client may have a certificate others
        // can read.
        MakeOwnerOnlyFile(pair.keyFile);
        MakeOwnerOnlyFile(pair.certFile);
        return true;
    }
    if (!MakeOwnerOnlyFolder(dataDir))
        return fail(QStringLiteral("the application data folder cannot be made"));
    std::string keyPem;
    std::string certPem;
    if (!MakeSelfSignedPair(hostName, keyPem, certPem))
        return fail(QStringLiteral("no key and certificate could be made"));
    // If only the key gets written, it no longer matches an older certificate beside it. LoadPair
    // then refuses the two, and the next call makes a new pair.
    const QString keyFile = dataDir + QLatin1Char('/') + hostName + QLatin1String(".key");
    const QString certFile = dataDir + QLatin1Char('/') + hostName + QLatin1String(".crt");
    // Both owner-only: the certificate is public, but the data folder
    // holds nothing for other users.
    const bool written = WriteFileAtomically(keyFile, keyPem, 0600) &&
                         WriteFileAtomically(certFile, certPem, 0600);
    // Wiped before the result is tested, so the key text is cleared after a failed write too.
    std::fill(keyPem.begin(), keyPem.end(), '\0');
    if (!written)
        return fail(QStringLiteral("the key and certificate files cannot be written"));
    // Reading back checks what is really on disk and fills the pair with its buffers and file
    // names.
    if (!LoadPair(dataDir, hostName, pair))
        return fail(QStringLiteral("the new key and certificate do not load"));
    return true;
}
