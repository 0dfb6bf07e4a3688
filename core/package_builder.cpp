/*
 * Turns files and folders into a package's entry list and submits it. Small files may be held back
 * in m_small and merged; each merge adds one container entry and one SFile record per member, tied
 * together by the container key. Folders given by name are zipped first where possible, while
 * AddFolder walks the tree. Finish must follow the last addition, because it flushes what m_small
 * still holds and reports a limit at which Walk stopped without an error. SubmitPackage then
 * passes the entries to the engine, while the member records stay in the content for the caller.
 */
#include "core/package_builder.h"

#include "core/base/digest.h"
#include "core/base/trace_log.h"
#include "core/base/unique_id.h"
#include "karst.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr size_t kNameField = sizeof(FileEnt::name);
constexpr size_t kPathField = sizeof(FileEnt::path);
// abs_path has 1024 bytes, but at most 511 and a NUL are written.
constexpr size_t kAbsPathLimit = 512;

std::string Utf8(const QString& s)
{
    return s.toStdString();
}

// Last path component of an absolute, cleaned path ("" for "/").
std::string LastComponent(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path must be shorter than kAbsPathLimit, which BuildEntry checks first; otherwise
// CopyUtf8Field would cut it without notice.
void FillEntry(const std::string& path, const std::string& packagePath, const struct stat& st,
               int encryptionType, int mtuSize, int digestMethod, FileEnt& ent)
{
    std::memset(&ent, 0, sizeof ent);
    ent.composition = 0;
    CopyUtf8Field(ent.name, kNameField, LastComponent(path));
    CopyUtf8Field(ent.path, kPathField, packagePath);
    CopyUtf8Field(ent.abs_path, kAbsPathLimit, path);
    ent.digest_method = digestMethod;
    ent.encryption_type = encryptionType;
    ent.encryption_block_size = mtuSize;
    // A folder leaves before the digest step, with size 0 and a fixed mode in place of its own.
    if (S_ISDIR(st.st_mode)) {
        ent.type = 0;
        ent.mode = kFolderEntryMode;
        ent.size = 0;
        return;
    }
    ent.type = 1;
    // The low 16 bits hold the file type as well as the permissions: a regular file with 0644 is
    // recorded as octal 0100644.
    ent.mode = static_cast<int>(st.st_mode & 0xffff);
    ent.size = static_cast<int64_t>(st.st_size);
    // Only methods 1 and 2 compute a digest; with any other value the field keeps the zeros from
    // the memset.
    int digestResult = 0;
    if (digestMethod == 2)
        digestResult = file_sha1(path.c_str(), ent.digest, sizeof ent.digest);
    else if (digestMethod == 1)
        digestResult = file_md5(path.c_str(), ent.digest, sizeof ent.digest);
    // Like an unopenable file the entry goes without a digest (all zero),
    // never with one of part of the file; the upload's own reads fail then.
    if (digestResult != 0)
        TraceDebug(QString::fromStdString(path) + QStringLiteral(" [error: digest failed, no digest sent]"));
}

// BuildFileEnt on a path already stat'ed (the walk has the stat in hand).
int BuildEntry(const std::string& path, const std::string& packagePath, const struct stat& st,
               int encryptionType, int mtuSize, int digestMethod, FileEnt& ent)
{
    // Pipes, sockets and devices are refused, as they have no fixed size or content to record.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
        return -1;
    // Refused and not cut, because a shortened abs_path would name another file. 511 bytes pass
    // and 512 do not, which leaves room for the NUL.
    if (path.size() >= kAbsPathLimit) {
        TraceDebug(QString::fromStdString(path) +
                   QStringLiteral(" [error: path is too long, skip this file]") +
                   QStringLiteral(" length=") + QString::number(path.size()));
        return -1;
    }
    FillEntry(path, packagePath, st, encryptionType, mtuSize, digestMethod, ent);
    return 0;
}

// Stops at the first NUL but never reads past the field, even if the text fills it to the last
// byte.
std::string EntryText(const char* field, size_t size)
{
    return std::string(field, strnlen(field, size));
}

// Container keys handed out by this process, so that two calls that draw
// the same clock-seeded number can never share a key.
std::mutex g_keyLock;
// Keys are never taken out, so one stays reserved until the process ends. Touch the set only while
// holding g_keyLock.
std::set<std::string>& IssuedKeys()
{
    static std::set<std::string> keys;
    return keys;
}

// Cuts text to at most limit bytes at a UTF-8 character boundary.
std::string CutUtf8(const std::string& text, size_t limit)
{
    if (text.size() <= limit)
        return text;
    size_t n = limit;
    // text[n] is the first byte dropped; while it is a continuation byte the cut would split a
    // character, so it moves back. For bytes 61 C3 A9 and limit 2, A9 is a continuation byte, n
    // becomes 1, C3 starts a character, and only 61 is kept.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return text.substr(0, n);
}

// An absolute path without "." or ".." parts or doubled and trailing
// slashes; empty stays empty (it names nothing).
QString Normalised(const QString& path)
{
    return path.isEmpty() ? QString() : QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// The format may hold at most two conversions, both %lld. A format with one ignores b, which
// printf allows. The flush makes the line appear at once even when stdout is a pipe.
void PrintLine(const char* format, long long a, long long b = 0)
{
    std::printf(format, a, b);
    std::fflush(stdout);
}

}  // namespace

// Clears the whole field before copying, so no old bytes remain behind a shorter text, and keeps
// the last byte for the NUL. Text that is too long is cut silently; callers that cannot accept
// that must check the length beforehand.
void CopyUtf8Field(char* field, size_t size, const std::string& text)
{
    if (size == 0)
        return;
    const std::string cut = CutUtf8(text, size - 1);
    std::memset(field, 0, size);
    std::memcpy(field, cut.data(), cut.size());
}

// Runs the external zip program and waits for it, so the call blocks until the archive is done.
// The output path is made absolute because the child changes its working folder.
int ZipFolder(const QString& folder, const QString& zipPath)
{
    const QFileInfo info(folder);
    const std::string absolute = Utf8(QDir::cleanPath(info.absoluteFilePath()));
    const std::string name = LastComponent(absolute);
    // "/a/b" splits into parent "/a/" and name "b". The root folder has an empty name and is
    // refused below.
    const std::string parent = absolute.substr(0, absolute.size() - name.size());
    const std::string zip = Utf8(QFileInfo(zipPath).absoluteFilePath());
    TraceDebug(QStringLiteral("[ZipFolder] dir: ") + QString::fromStdString(parent) +
               QStringLiteral(", zip: ") + QString::fromStdString(zip) +
               QStringLiteral(", name: ") + QString::fromStdString(name));
    if (name.empty() || parent.empty())
        return -1;

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Running in the parent folder makes the archive hold "b/..." and not the full path.
    posix_spawn_file_actions_addchdir_np(&actions, parent.c_str());
    // -y stores symbolic links as links instead of following them, and "--" keeps a folder name
    // that begins with "-" from being read as an option.
    std::vector<std::string> args = {"zip", "-r", "-q", "-y", zip, "--", name};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change or go away before the spawn.
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "zip", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    bool exitedOk = false;
    if (spawned == 0) {
        pid_t r;
        // A signal can interrupt the wait; without the retry a running zip would be taken for a
        // failed one and left unreaped.
        do {
            r = waitpid(pid, &status, 0);
        } while (r < 0 && errno == EINTR);
        exitedOk = r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (!exitedOk) {
        TraceDebug(QStringLiteral("[ZipFolder] zip failed: ") +
                   (spawned != 0 ? QStringLiteral("not started") : QString::number(status)));
        // A failed run may leave part of an archive, which must not be mistaken for a finished
        // one.
        std::remove(zip.c_str());
        return -1;
    }
    // A zero exit status is not enough: the archive must also be there as a regular file.
    struct stat st;
    return stat(zip.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? 0 : -1;
}

// stat follows links, so a link is recorded with its target's type and size but under its own
// name. Returns -1 for an empty, missing or overlong path and for anything that is neither a file
// nor a folder.
int BuildFileEnt(const QString& path, const QString& packagePath, int encryptionType, int mtuSize,
                 int digestMethod, FileEnt& ent)
{
    const std::string p = Utf8(path);
    struct stat st;
    if (p.empty() || stat(p.c_str(), &st) != 0)
        return -1;
    return BuildEntry(p, Utf8(packagePath), st, encryptionType, mtuSize, digestMethod, ent);
}

PackageBuilder::PackageBuilder(PackageSettings settings, bool skipDsStore, ContainerKeyTaken keyTaken)
    : m_settings(std::move(settings)), m_skipDsStore(skipDsStore), m_keyTaken(std::move(keyTaken))
{
}

// Puts the archive at tempDir/number/name.zip, so that the package entry carries the folder's name
// while the numbered folder keeps archives of equal names apart. zipPath is set only on success.
bool PackageBuilder::ZipNamedFolder(const QString& folder, QString& zipPath)
{
    const QString cleaned = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    const QString name = QFileInfo(cleaned).fileName();
    const QString temp = QFileInfo(m_settings.tempDir).absoluteFilePath();
    // The name is empty for the root folder, which cannot be zipped under a name of its own.
    if (name.isEmpty() || m_settings.tempDir.isEmpty() || !QDir().mkpath(temp))
        return false;
    // A fresh folder of our own: mkdir fails on one that exists, so two
    // calls never write the same zip.
    QString zipDir;
    for (int attempt = 0; attempt < 64 && zipDir.isEmpty(); ++attempt) {
        // Adding the attempt number moves on to another candidate even if random_uint returns the
        // same value again.
        const QString candidate = temp + QLatin1Char('/') + QString::number(random_uint() + attempt);
        if (::mkdir(candidate.toUtf8().constData(), 0755) == 0)
            zipDir = candidate;
    }
    if (zipDir.isEmpty())
        return false;
    const QString zip = zipDir + QLatin1Char('/') + name + QStringLiteral(".zip");
    QFile::remove(zip);
    if (ZipFolder(cleaned, zip) != 0) {
        // The numbered folder was made by this call, so it can go with everything in it.
        QDir(zipDir).removeRecursively();
        return false;
    }
    // The archive stays on disk, since the entry built from it refers to it by path.
    zipPath = zip;
    return true;
}

// Adds the named items at the package root. A folder that cannot be zipped is handed back in
// folders, which leaves it to the caller, for instance for AddFolder. A path without a usable
// entry is skipped and not counted.
int PackageBuilder::AddNamedFiles(const QStringList& fileNames, QStringList& folders,
                                  bool smallAllowed)
{
    quint64 runningTotal = 0;
    for (const QString& named : fileNames) {
        QString path = Normalised(named);
        if (QFileInfo(path).isDir()) {
            QString zip;
            if (!ZipNamedFolder(path, zip)) {
                folders.append(path);
                continue;
            }
            path = zip;
        }
        // Checked before the entry is built, so no digest is computed for a file that would not be
        // added. What was added earlier stays in the content.
        if (OverLimit())
            return kPackageTooManyEntries;
        FileEnt ent;
        if (BuildFileEnt(path, QStringLiteral("/"), m_settings.encryptionType, m_settings.mtuSize,
                         m_settings.digestMethod, ent) != 0)
            continue;
        ++m_content.fileNumTotal;
        // The limit is exclusive: with a smallFileUnit of 1000, a file of 999 bytes goes to the
        // small list and one of 1000 gets its own entry.
        if (smallAllowed && m_settings.treatSmallFileType != 0 && ent.type == 1 &&
            static_cast<quint64>(ent.size) < m_settings.smallFileUnit)
            AddSmall(ent, runningTotal, "BuildAppendFileEnt %lld\n");
        else
            m_content.entries.push_back(ent);
    }
    return 0;
}

// Keeps the folder each item names inside the package and gives each file its own entry, never a
// place in the small list. Null items are skipped.
int PackageBuilder::AddPortalFiles(const QList<PortalFile*>& files, QList<PortalFile*>& folders)
{
    for (PortalFile* item : files) {
        if (item == nullptr)
            continue;
        if (QFileInfo(item->absPath).isDir()) {
            QString zip;
            if (!ZipNamedFolder(item->absPath, zip)) {
                folders.append(item);
                continue;
            }
            // Changes the caller's item, which from here on points at the archive and not at the
            // folder.
            item->absPath = zip;
        }
        if (OverLimit())
            return kPackageTooManyEntries;
        ++m_content.fileNumTotal;
        FileEnt ent;
        if (BuildFileEnt(item->absPath, item->relativeDir, m_settings.encryptionType,
                         m_settings.mtuSize, m_settings.digestMethod, ent) == 0)
            m_content.entries.push_back(ent);
    }
    return 0;
}

// packagePath must end in "/", as names are appended to it directly. Walk returns nothing, so a
// limit reached inside it still gives 0 here and shows up in Finish.
int PackageBuilder::AddFolder(const QString& folder, const QString& packagePath, int recurse,
                              bool smallAllowed)
{
    if (OverLimit())
        return kPackageTooManyEntries;
    // Cleared for each call, so the same folder can be added again under another package path.
    m_visited.clear();
    Walk(Utf8(Normalised(folder)), Utf8(packagePath), recurse, smallAllowed);
    return 0;
}

void PackageBuilder::Walk(const std::string& folder, const std::string& packagePath, int recurse,
                          bool smallAllowed)
{
    struct stat self;
    if (folder.empty() || stat(folder.c_str(), &self) != 0 || !S_ISDIR(self.st_mode))
        return;
    // Device and inode identify a folder however it was reached. As stat follows links, a link
    // back to a parent would otherwise recurse without end; it also means a folder reachable twice
    // is walked once.
    if (!m_visited.emplace(static_cast<unsigned long long>(self.st_dev),
                           static_cast<unsigned long long>(self.st_ino)).second)
        return;

    struct Item {
        std::string name;
        struct stat st;
    };
    std::vector<Item> files;
    std::vector<Item> dirs;
    // With recurse 0 the folder is not listed, so both lists stay empty and it is recorded below
    // as a single folder entry.
    if (recurse != 0) {
        if (DIR* d = opendir(folder.c_str())) {
            while (struct dirent* e = readdir(d)) {
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                    continue;
                Item item{e->d_name, {}};
                const std::string full = folder + "/" + item.name;
                // A dangling link fails here and is left out.
                if (stat(full.c_str(), &item.st) != 0)
                    continue;
                if (S_ISREG(item.st.st_mode))
                    files.push_back(std::move(item));
                else if (S_ISDIR(item.st.st_mode))
                    dirs.push_back(std::move(item));
            }
            closedir(d);
        }
        // readdir gives no fixed order; sorting by byte value makes the entry order repeatable,
        // with a folder's files ahead of its subfolders.
        const auto byName = [](const Item& a, const Item& b) { return a.name < b.name; };
        std::sort(files.begin(), files.end(), byName);
        std::sort(dirs.begin(), dirs.end(), byName);
    }

    // Only a folder with nothing to list gets an entry of its own; others are implied by the
    // package paths of what they hold.
    if (files.empty() && dirs.empty()) {
        if (OverLimit())
            return;
        FileEnt ent;
        if (BuildEntry(folder, packagePath, self, m_settings.encryptionType, m_settings.mtuSize,
                       m_settings.digestMethod, ent) == 0) {
            ++m_content.dirNumEmpty;
            m_content.entries.push_back(ent);
        }
        return;
    }

    // Starts at zero for each folder, whereas m_small carries waiting files over from one folder
    // to the next.
    quint64 runningTotal = 0;
    for (const Item& f : files) {
        if (OverLimit())
            return;
        if (m_skipDsStore && f.name == ".DS_Store")
            continue;
        FileEnt ent;
        if (BuildEntry(folder + "/" + f.name, packagePath, f.st, m_settings.encryptionType,
                       m_settings.mtuSize, m_settings.digestMethod, ent) != 0)
            continue;
        ++m_content.fileNumTotal;
        if (smallAllowed && m_settings.treatSmallFileType != 0 &&
            static_cast<quint64>(ent.size) < m_settings.smallFileUnit)
            AddSmall(ent, runningTotal, "smallfileEntList: %lld\n");
        else
            m_content.entries.push_back(ent);
    }
    for (const Item& d : dirs) {
        if (OverLimit())
            return;
        // For packagePath "/" and a subfolder "docs" the new path is "/docs/", so the trailing
        // slash is kept at every depth.
        Walk(folder + "/" + d.name, packagePath + d.name + "/", recurse, smallAllowed);
    }
}

// Holds the file back and merges as soon as the total size or the number of waiting files is large
// enough. The caller owns runningTotal and must pass the same variable for the whole run.
void PackageBuilder::AddSmall(const FileEnt& ent, quint64& runningTotal, const char* mergeLine)
{
    m_small.push_back(ent);
    runningTotal += static_cast<quint64>(ent.size);
    // With a mergeFileUnit of 100, sizes 40, 40 and 30 give totals of 40, 80 and 110, so the third
    // file starts the merge. By count, kMaxSmallListBeforeMerge files may wait and the next one
    // starts it.
    if (runningTotal >= m_settings.mergeFileUnit ||
        m_small.size() > static_cast<size_t>(kMaxSmallListBeforeMerge)) {
        // Printed first, because a successful merge empties the list.
        PrintLine(mergeLine, static_cast<long long>(m_small.size()));
        MergeSmallList();
        runningTotal = 0;
    }
}

// Returns a key that neither this process nor the caller's check knows, and reserves it.
// m_keyTaken runs while g_keyLock is held, so it must not lead back into this method: the mutex is
// not recursive.
std::string PackageBuilder::NewContainerKey(const std::string& base, size_t members,
                                            std::string& suffix)
{
    std::lock_guard<std::mutex> guard(g_keyLock);
    unsigned int number = random_uint();
    for (;;) {
        char text[64];
        // The mask keeps the number within 31 bits, so %d never prints a minus sign.
        std::snprintf(text, sizeof text, ".%d-%d%s", static_cast<int>(number & 0x7fffffffu),
                      static_cast<int>(members), ".halvo.append");
        // Number 123 with 5 members gives ".123-5.halvo.append", 19 bytes. The base may then keep
        // 512 - 1 - 19 = 492 bytes, and the key is at most 511 bytes long.
        suffix = text;
        // The suffix is what makes the key unique: the base gives way.
        std::string key = CutUtf8(base, kAbsPathLimit - 1 - suffix.size()) + suffix;
        if (IssuedKeys().count(key) == 0 && !(m_keyTaken && m_keyTaken(key))) {
            IssuedKeys().insert(key);
            return key;
        }
        // Counting up tries a different number each time instead of relying on a new draw.
        ++number;
    }
}

// Nothing in m_content or m_small changes until the container is complete, so a return of -1
// leaves both as they were.
int PackageBuilder::MergeSmallList()
{
    // A single file gains nothing from a container; it stays in the list, and Finish adds it as a
    // plain entry if no other joins it.
    if (m_small.size() < 2)
        return -1;
    const FileEnt& first = m_small.front();
    std::string suffix;
    const std::string key = NewContainerKey(EntryText(first.abs_path, sizeof first.abs_path),
                                            m_small.size(), suffix);
    const std::string name =
        CutUtf8(EntryText(first.name, sizeof first.name), kNameField - 1 - suffix.size()) + suffix;

    const size_t count = m_small.size();
    PrintLine("31 %lld %lld\n", static_cast<long long>(count),
              static_cast<long long>(count * sizeof(mfile_item)));
    // This array serves only to compute the merged size; the lasting records are the SFile objects
    // made alongside it.
    auto* items = static_cast<mfile_item*>(std::calloc(count, sizeof(mfile_item)));
    std::printf(items != nullptr ? "ok\n" : "failed\n");
    std::fflush(stdout);
    if (items == nullptr)
        return -1;

    std::vector<std::unique_ptr<SFile>> members;
    members.reserve(count);
    const QString container = QString::fromStdString(key);
    for (size_t i = 0; i < count; ++i) {
        const FileEnt& e = m_small[i];
        auto member = std::make_unique<SFile>();
        const std::string abs = EntryText(e.abs_path, sizeof e.abs_path);
        // Joins without a separator, relying on the slash at the end of the path: "/docs/" and
        // "a.txt" give "/docs/a.txt".
        const std::string inPackage =
            EntryText(e.path, sizeof e.path) + EntryText(e.name, sizeof e.name);
        member->file_abs = QString::fromStdString(abs);
        member->file_path = QString::fromStdString(inPackage);
        member->file_size = static_cast<uint64_t>(e.size);
        member->file_mode = e.mode;
        // Must equal the container entry's abs_path, because IO_Open_Send finds the members by
        // comparing this text with the path it is given.
        member->combination_fname = container;
        CopyUtf8Field(items[i].local_path, sizeof items[i].local_path, abs);
        CopyUtf8Field(items[i].name, sizeof items[i].name, inPackage);
        items[i].size = static_cast<uint64_t>(e.size);
        items[i].attr = e.mode;
        members.push_back(std::move(member));
    }
    // The size comes from libkarst and not from adding up the members, so that it fits the merged
    // stream as the library lays it out.
    const uint64_t size = mfile_get_size(items, static_cast<uint32_t>(count));
    std::free(items);

    FileEnt c;
    std::memset(&c, 0, sizeof c);
    c.composition = kContainerComposition;
    CopyUtf8Field(c.name, kNameField, name);
    c.type = 1;
    c.mode = kContainerMode;
    c.size = static_cast<int64_t>(size);
    CopyUtf8Field(c.path, kPathField, "/");
    CopyUtf8Field(c.abs_path, kAbsPathLimit, key);
    c.digest_method = 0;
    c.encryption_type = kContainerEncryptionType;
    c.encryption_block_size = kContainerBlockSize;

    // fileNumTotal is not raised here, since each member was counted when it was added.
    m_content.entries.push_back(c);
    for (auto& m : members)
        m_content.members.push_back(std::move(m));
    // Comes last, because first and the loop above refer into this list.
    m_small.clear();
    return 0;
}

// Call it once after the last addition; without it, small files still waiting would be missing
// from the package.
int PackageBuilder::Finish()
{
    if (m_small.size() >= 2) {
        // The merge adds one more entry, so the limit is checked before it as well as at the end.
        if (OverLimit())
            return kPackageTooManyEntries;
        if (MergeSmallList() != 0)
            return -1;
    } else if (m_small.size() == 1) {
        // A lone small file goes in as an ordinary entry, which was fully built when it was added.
        m_content.entries.push_back(m_small.front());
        m_small.clear();
    }
    // Also catches the case where Walk stopped early, which AddFolder did not report.
    return OverLimit() ? kPackageTooManyEntries : 0;
}

// Keeps the order of the ids, one record for each, duplicates included. An id longer than its
// field is cut at a character boundary.
std::vector<ReceiverEnt> BuildReceiverEnts(const QStringList& receiverIds)
{
    std::vector<ReceiverEnt> out(static_cast<size_t>(receiverIds.size()));
    for (int i = 0; i < receiverIds.size(); ++i) {
        std::memset(&out[static_cast<size_t>(i)], 0, sizeof(ReceiverEnt));
        CopyUtf8Field(out[static_cast<size_t>(i)].id, sizeof(ReceiverEnt::id),
                      Utf8(receiverIds[i]));
    }
    return out;
}

// Returns the engine's own result code and sets pkgId only when that is 0. content.members is not
// passed on, so the caller has to make those records available to the upload's file callbacks.
int SubmitPackage(HLVC_HANDLE handle, bool v3, const QString& projectId, const QString& title,
                  const QString& notes, const QStringList& receiverIds,
                  const PackageContent& content, QString& pkgId)
{
    const std::vector<ReceiverEnt> receivers = BuildReceiverEnts(receiverIds);
    // Named copies keep the c_str() pointers valid for the whole engine call.
    const std::string project = Utf8(projectId);
    const std::string t = Utf8(title);
    const std::string n = Utf8(notes);
    auto record = std::make_unique<PackageRecord_t>();
    std::memset(record.get(), 0, sizeof(PackageRecord_t));
    const int entryCount = static_cast<int>(content.entries.size());
    const int receiverCount = static_cast<int>(receivers.size());
    // Only the V3 call takes the file total and the number of empty folders; the other passes just
    // the entries and receivers.
    const int r = v3 ? HLVC_CreatePackageV3(handle, project.c_str(), t.c_str(), n.c_str(),
                                            receivers.data(), receiverCount, content.entries.data(),
                                            entryCount, content.fileNumTotal, 0,
                                            content.dirNumEmpty, record.get())
                     : HLVC_CreatePackage(handle, project.c_str(), t.c_str(), n.c_str(),
                                          receivers.data(), receiverCount, content.entries.data(),
                                          entryCount, record.get());
    // The length is bounded by the field, in case the id fills it without a NUL.
    if (r == 0)
        pkgId = QString::fromUtf8(record->pkg.id, static_cast<int>(strnlen(record->pkg.id,
                                                                        sizeof record->pkg.id)));
    return r;
}
