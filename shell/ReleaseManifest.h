// The release manifest of the update check: where it is, which entry is
// this platform's, and what an answer means against the client's version.
#ifndef VELBROOK_SHELL_RELEASEMANIFEST_H
#define VELBROOK_SHELL_RELEASEMANIFEST_H

#include <QByteArray>
#include <QString>
#include <QUrl>

// The release server (host, optionally ":port"): the environment's
// VELBROOK_RELEASE_HOST when set, else the build's VELBROOK_RELEASE_HOST.
QString ReleaseServerHost();
// "https://<host>/enterprise/release/3.0/version.json"; invalid when the
// host is empty or not a plain host[:port].
QUrl ReleaseManifestUrl();
// The manifest entry of this platform: "mac" on macOS, "linux" elsewhere.
QString ReleaseManifestKey();

struct UpdateAnswer {
    enum Kind {
        Failed,  // the request failed (no answer, TLS failure, status not 200)
        Unusable, // 200 without a usable manifest: nothing is shown
        Newer,   // the server names a newer version
        Latest,  // the client is up to date
    };
    Kind kind = Failed;
    QString serverVersion; // text before the first blank
    QString clientVersion; // text before the first blank
    QString downloadUrl;
};

// Reads a manifest answer: HTTP status (0 for none) and body, against the
// client's version text (as "3.0.0 Build 26"). Three dot-separated numbers
// are compared in order; further parts and anything after a blank are
// ignored; a part that is not a number counts as 0.
UpdateAnswer ReadUpdateAnswer(int status, const QByteArray& body, const QString& clientVersion);

// Only an https:// URL with a host is opened in the user's browser.
bool IsOpenableDownloadUrl(const QString& url);

#endif
