// A throw-away test CA and a server certificate for 127.0.0.1 and localhost,
// made at start so no key is ever kept in the tree. Only the CA certificate
// reaches the disk; both private keys stay in memory.
#include "dev_internal.h"

#include <gnutls/gnutls.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

namespace velbrook::devserver {

namespace {

// Builds a two-certificate chain in memory with GnuTLS: a self-signed CA and a server certificate
// signed by it. makeTestTls drives the work: it makes both keys, fills and signs the CA, then
// fills and signs the server certificate with the CA key, and exports the results as PEM. Small
// owner types free the GnuTLS handles on each return path. Each GnuTLS call in the building steps
// goes through check, so a chain stops at its first failure and that failure supplies the error
// text.
struct Key {
    gnutls_x509_privkey_t k = nullptr;
    ~Key() { gnutls_x509_privkey_deinit(k); }
};
struct Cert {
    gnutls_x509_crt_t c = nullptr;
    ~Cert() { gnutls_x509_crt_deinit(c); }
};
// The destructor pairs a deinit with a successful init and skips it when the init failed.
struct GlobalInit {
    bool ok = gnutls_global_init() == GNUTLS_E_SUCCESS;
    ~GlobalInit()
    {
        if (ok)
            gnutls_global_deinit();
    }
};

// GnuTLS reports failure as a negative code, so zero and positive results both pass. A null error
// pointer drops the text but still returns false.
bool check(int rc, const char *what, std::string *error)
{
    if (rc >= 0)
        return true;
    if (error)
        *error = std::string(what) + ": " + gnutls_strerror(rc);
    return false;
}

// The macro packs the curve into the bits argument, so key generation uses exactly P-256 instead
// of choosing a curve by strength.
bool makeKey(Key &key, std::string *error)
{
    return check(gnutls_x509_privkey_init(&key.k), "key init", error)
           && check(gnutls_x509_privkey_generate(key.k, GNUTLS_PK_ECDSA,
                                                 GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
                    "key generation", error);
}

// Fills in what both certificates share and leaves the extensions and the signature to
// makeTestTls. The signature covers these fields, so signing has to come after this call.
bool setCommon(Cert &crt, Key &key, const char *cn, std::string *error)
{
    unsigned char serial[16];
    if (!check(gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial), "serial", error))
        return false;
    // The serial is encoded as a signed integer, so a set top bit would make it negative: a first
    // byte of 0x9c becomes 0x1c.
    serial[0] &= 0x7f;  // a positive serial
    // One reading of the clock serves both ends of the validity: it starts an hour back, which
    // tolerates a client clock that runs slightly behind, and ends 30 days ahead.
    time_t now = std::time(nullptr);
    return check(gnutls_x509_crt_init(&crt.c), "certificate init", error)
           && check(gnutls_x509_crt_set_version(crt.c, 3), "version", error)
           && check(gnutls_x509_crt_set_serial(crt.c, serial, sizeof serial), "serial", error)
           && check(gnutls_x509_crt_set_activation_time(crt.c, now - 3600), "activation time", error)
           && check(gnutls_x509_crt_set_expiration_time(crt.c, now + 30L * 24 * 3600), "expiration time", error)
           && check(gnutls_x509_crt_set_dn_by_oid(crt.c, GNUTLS_OID_X520_COMMON_NAME, 0, cn,
                                                  static_cast<unsigned>(std::char_traits<char>::length(cn))),
                    "subject", error)
           && check(gnutls_x509_crt_set_key(crt.c, key.k), "public key", error);
}

// A template because certificates and private keys have different handle types but export
// functions of the same shape.
template <typename Export, typename Handle>
bool exportPem(Export fn, Handle h, std::string *out, std::string *error)
{
    gnutls_datum_t d{nullptr, 0};
    if (!check(fn(h, GNUTLS_X509_FMT_PEM, &d), "PEM export", error))
        return false;
    // GnuTLS allocated the buffer, so the text is copied out before the buffer is freed.
    out->assign(reinterpret_cast<const char *>(d.data), d.size);
    gnutls_free(d.data);
    return true;
}

// Writes a sibling file and renames it over the target, so a reader of path finds the old content
// or the complete new one, not a half-written file.
bool writeFileAtomically(const std::string &path, const std::string &data, std::string *error)
{
    std::string tmp = path + ".tmp" + std::to_string(getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A short write counts as failure.
    bool ok = fd >= 0 && ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    // The close stands first in the condition so that it runs even after a failed write.
    if (fd >= 0)
        ok = ::close(fd) == 0 && ok;
    ok = ok && std::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(tmp.c_str());
        if (error)
            *error = "cannot write " + path;
    }
    return ok;
}

}  // namespace

bool makeTestTls(const std::string &caPath, std::string *certPem, std::string *keyPem, std::string *error)
{
    // Declared before the keys and certificates, so it is destroyed after them and their handles
    // are freed while the library is still initialised.
    GlobalInit init;
    if (!init.ok) {
        if (error)
            *error = "GnuTLS initialisation failed";
        return false;
    }
    Key caKey, key;
    Cert ca, crt;
    if (!makeKey(caKey, error) || !makeKey(key, error))
        return false;

    unsigned char caId[64];
    // Holds the buffer capacity going in and the real length of the id coming out; the later calls
    // use that length.
    size_t caIdSize = sizeof caId;
    // The path length of 0 lets this CA sign end certificates but no further CA. It is its own
    // issuer, and the signature comes last because it covers everything set before it.
    if (!setCommon(ca, caKey, "Velbrook devserver test CA", error)
        || !check(gnutls_x509_crt_set_basic_constraints(ca.c, 1, 0), "CA constraints", error)
        || !check(gnutls_x509_crt_set_key_usage(ca.c, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN), "CA usage",
                  error)
        || !check(gnutls_x509_privkey_get_key_id(caKey.k, 0, caId, &caIdSize), "CA key id", error)
        || !check(gnutls_x509_crt_set_subject_key_id(ca.c, caId, caIdSize), "CA key id", error)
        || !check(gnutls_x509_crt_sign2(ca.c, ca.c, caKey.k, GNUTLS_DIG_SHA256, 0), "CA signature", error))
        return false;

    // An IP name is stored as raw address bytes, not as text. The key id set here equals the CA's
    // subject key id, which lets a verifier match the two certificates.
    const unsigned char loopback[4] = {127, 0, 0, 1};
    if (!setCommon(crt, key, "127.0.0.1", error)
        || !check(gnutls_x509_crt_set_basic_constraints(crt.c, 0, -1), "constraints", error)
        || !check(gnutls_x509_crt_set_key_usage(crt.c, GNUTLS_KEY_DIGITAL_SIGNATURE), "usage", error)
        || !check(gnutls_x509_crt_set_key_purpose_oid(crt.c, GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose", error)
        || !check(gnutls_x509_crt_set_subject_alt_name(crt.c, GNUTLS_SAN_IPADDRESS, loopback, sizeof loopback,
                                                       GNUTLS_FSAN_APPEND),
                  "IP name", error)
        || !check(gnutls_x509_crt_set_subject_alt_name(crt.c, GNUTLS_SAN_DNSNAME, "localhost", 9, GNUTLS_FSAN_APPEND),
                  "DNS name", error)
        || !check(gnutls_x509_crt_set_authority_key_id(crt.c, caId, caIdSize), "authority key id", error)
        || !check(gnutls_x509_crt_sign2(crt.c, ca.c, caKey.k, GNUTLS_DIG_SHA256, 0), "signature", error))
        return false;

    // The CA file is written last, so a failed export leaves the disk untouched. A failed write,
    // however, returns false with certPem and keyPem already filled.
    std::string caPem;
    return exportPem(gnutls_x509_crt_export2, ca.c, &caPem, error)
           && exportPem(gnutls_x509_crt_export2, crt.c, certPem, error)
           && exportPem(gnutls_x509_privkey_export2, key.k, keyPem, error)
           && writeFileAtomically(caPath, caPem, error);
}

}  // namespace velbrook::devserver
