// The local API's TLS key and certificate: an installed pair in the
// program's folder, else a pair in the application data folder, made there
// (self-signed ECDSA P-256) when missing or unusable.
#ifndef VELBROOK_HTTPD_TLS_FILES_H
#define VELBROOK_HTTPD_TLS_FILES_H

#include <QString>

#include <string>

// The whole file as a NUL-terminated heap buffer (release with free), or
// null when it cannot be read or is empty.
char* load_file(const char* path);

// Whether the PEM texts are a key and a certificate that belong together
// and that the TLS layer accepts, and the certificate is valid for at least
// another day.
bool TlsPairUsable(const char* keyPem, const char* certPem);

// A new self-signed certificate for hostName (also localhost, 127.0.0.1 and
// ::1) and its ECDSA P-256 key, as PEM texts. false on failure.
bool MakeSelfSignedPair(const QString& hostName, std::string& keyPem, std::string& certPem);

// Writes data to path through a temporary file in the same folder, created
// with the mode, synced and renamed over path.
bool WriteFileAtomically(const QString& path, const std::string& data, unsigned mode);

struct TlsPair {
    char* key = nullptr;          // owned; free()
    char* certificate = nullptr;  // owned; free()
    QString keyFile;
    QString certFile;
};

// Looks in appDir first, then in dataDir, and makes a pair in dataDir (both
// files 0600, the folder 0700) when neither holds a usable one; a pair found
// in dataDir is set to 0600. false with the reason in error.
bool FindOrMakeTlsPair(const QString& appDir, const QString& dataDir, const QString& hostName,
                       TlsPair& pair, QString* error);

#endif
