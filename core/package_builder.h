// Package building: turns local files and folders into the entry records
// the transfer library takes (FileEnt), with digests, zipped folders and
// small files merged into merged containers (virtual files whose bytes the
// send side serves as one merged-file stream of their members).
//
// Everything here works on the caller's thread and touches no session
// state; HalvoCore's package operations add the session guard, the library
// call's session and the task store around it.
#ifndef VELBROOK_CORE_PACKAGE_BUILDER_H
#define VELBROOK_CORE_PACKAGE_BUILDER_H

#include "core/portal_file.h"
#include "dispatch/SFile.h"
#include "halvokit/halvokit.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Most entries one package may hand to the library.
constexpr int kMaxPackageEntries = 2000;
// A small list this long is merged whatever its byte total.
constexpr int kMaxSmallListBeforeMerge = 40000;
// Result of a package with more than kMaxPackageEntries entries.
constexpr int kPackageTooManyEntries = 11;
// Values of a merged container's entry.
constexpr int kContainerComposition = 4;
constexpr int kContainerMode = 0744;
constexpr int kContainerEncryptionType = 5;
constexpr int kContainerBlockSize = 1024;
constexpr int kFolderEntryMode = 0744;

// The settings one package call works with, copied once at its start.
struct PackageSettings {
    int encryptionType = 0;
    int mtuSize = 0;
    int treatSmallFileType = 0;  // 0: no merging
    int digestMethod = 0;        // 0 none, 1 MD5, 2 SHA-1
    quint64 smallFileUnit = 0;   // files below this size are small
    quint64 mergeFileUnit = 0;   // a container is closed once its members reach this
    QString tempDir;             // where zipped folders go
};

// What a call hands to the library and to the task store.
struct PackageContent {
    std::vector<FileEnt> entries;               // in hand-over order
    std::vector<std::unique_ptr<SFile>> members;  // of every container made
    int fileNumTotal = 0;  // file entries built
    int dirNumEmpty = 0;   // folder entries built
};

// Runs the zip tool in folder's parent folder on folder's last component,
// writing zipPath. The tool gets an argument vector (no shell), "--" before
// the folder name, no standard input, and stores symbolic links as links
// so a link loop inside the folder cannot make it recurse. 0 when the tool
// exited with status 0 and zipPath exists; else -1 (a partial zip removed).
int ZipFolder(const QString& folder, const QString& zipPath);

// Fills ent (zero-filled first) for the file or folder at path, with the
// given package path. -1 when the path does not exist, is neither a
// regular file nor a folder (a fifo would block the digest), or its UTF-8
// form is 512 bytes or longer (trace line).
int BuildFileEnt(const QString& path, const QString& packagePath, int encryptionType,
                 int mtuSize, int digestMethod, FileEnt& ent);

// Tells whether a container key is in use already (for example by the
// session's stored merged small-file records).
using ContainerKeyTaken = std::function<bool(const std::string& key)>;

// One package call's collection of entries.
class PackageBuilder {
public:
    // skipDsStore: the walk leaves ".DS_Store" files out (the builders in
    // use do; the first-generation ones do not).
    PackageBuilder(PackageSettings settings, bool skipDsStore, ContainerKeyTaken keyTaken = {});

    // The named files of a package: folders among them are zipped (a
    // failed zip appends the folder to folders, to be walked instead);
    // files are small (smallAllowed) or ordinary entries under "/".
    // 0, or 11 when the entry list is over the limit.
    int AddNamedFiles(const QStringList& fileNames, QStringList& folders, bool smallAllowed);
    // A transfer gate's file items: folders zipped (absPath becomes the zip
    // path; a failed zip moves the record to folders); every item counted
    // in fileNumTotal, then described with its relativeDir as package
    // path. Never small. 0 or 11.
    int AddPortalFiles(const QList<PortalFile*>& files, QList<PortalFile*>& folders);
    // Walks one chosen folder under packagePath. 0, or 11 when the entry
    // list was already over the limit.
    int AddFolder(const QString& folder, const QString& packagePath, int recurse, bool smallAllowed);
    // The last container or the single small leftover. 0, 11, or -1 when
    // the last merge failed.
    int Finish();

    PackageContent& content() { return m_content; }
    const std::vector<FileEnt>& smallList() const { return m_small; }

    // The zip step of a named folder: a fresh numbered folder under the
    // temporary folder receives <name>.zip. true with zipPath set on success.
    bool ZipNamedFolder(const QString& folder, QString& zipPath);

private:
    bool OverLimit() const { return m_content.entries.size() > static_cast<size_t>(kMaxPackageEntries); }
    // Small-file rule: appends ent to the small list, adds its size to
    // runningTotal and merges when the total or the count says so.
    void AddSmall(const FileEnt& ent, quint64& runningTotal, const char* mergeLine);
    // Merges the whole small list into one container. -1 (nothing changed)
    // with fewer than two records or no memory.
    int MergeSmallList();
    void Walk(const std::string& folder, const std::string& packagePath, int recurse,
              bool smallAllowed);
    std::string NewContainerKey(const std::string& base, size_t members, std::string& suffix);

    PackageSettings m_settings;
    bool m_skipDsStore;
    ContainerKeyTaken m_keyTaken;
    PackageContent m_content;
    std::vector<FileEnt> m_small;
    // Folders (device, inode) already walked in the current chosen folder,
    // so a linked folder never leads the walk round in a loop.
    std::set<std::pair<unsigned long long, unsigned long long>> m_visited;
};

// Receiver records, one per id (cut at 127 bytes), in list order.
std::vector<ReceiverEnt> BuildReceiverEnts(const QStringList& receiverIds);

// Hands the entries to the library (V3 with the counts, or the
// first-generation call) and reads the package id. The library's result.
int SubmitPackage(HLVC_HANDLE handle, bool v3, const QString& projectId, const QString& title,
                  const QString& notes, const QStringList& receiverIds,
                  const PackageContent& content, QString& pkgId);

// Copies text into a fixed field of size bytes: at most size - 1 bytes,
// cut at a UTF-8 character boundary, the rest zero.
void CopyUtf8Field(char* field, size_t size, const std::string& text);

#endif
