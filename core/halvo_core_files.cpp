// HalvoCore: native file choices for the web page, dropped items, file
// manager locations and file counts.
#include "core/halvo_core.h"

#include "core/file_choice.h"
#include "core/base/network_out.h"
#include "core/session_support.h"
#include "core/base/speed_history.h"
#include "dispatch/HalvoDao.h"
#include "platform/file_chooser.h"
#include "platform/file_reveal.h"
#include "platform/system_watch.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSet>
#include <QThread>

#include <cstring>

// Answers the page's requests about local files: opens the native chooser, matches dropped items
// to paths on disk, reveals files in the file manager and counts files in folders. A choice may be
// asked for on a worker thread while the chooser runs in onSelectedFiles or onSelectedFolder;
// these globals carry the answer and the finished flag back to RunChoice. Calls that need a
// session pass SessionGuard under the parts lock and release it before a dialog or a server
// request.
QMutex m_mutex_select;
QWaitCondition m_cond_selectfinish;
bool m_SelectFinish = false;
QStringList m_SelectedFileNames;
QString m_SelectedFolderName;

namespace {

bool IsBareName(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) &&
           !name.contains(QChar(0));
}

bool TimeMatches(qint64 itemTime, const QFileInfo& info)
{
    const qint64 local = info.lastModified().toMSecsSinceEpoch();
    // The lower bounds keep the remainder from dividing by zero and refuse a time of zero. With
    // local at 1700000000000, an itemTime of 1700000000999 leaves 999 and matches, while
    // 1700000001000 leaves 1000 and does not.
    return itemTime >= 1 && local >= 1 && itemTime % local <= 999;
}

void CountFiles(const QString& path, int& counter, QSet<QString>& ancestors)
{
    const QFileInfo self(path);
    if (!self.isDir())
        return;
    const QString canonical = self.canonicalFilePath();
    // ancestors holds only the folders on the current path, so a link leading back to one of them
    // ends the recursion instead of looping. An empty canonical path means the folder no longer
    // exists.
    if (canonical.isEmpty() || ancestors.contains(canonical))
        return;
    ancestors.insert(canonical);
    const QFileInfoList entries =
        QDir(path).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::NoSort);
    for (const QFileInfo& entry : entries) {
        if (entry.isDir())
            CountFiles(entry.filePath(), counter, ancestors);
        else
            ++counter;
    }
    // Taken out on the way back up, so a folder reached through two separate links is counted at
    // both places; only a loop is cut.
    ancestors.remove(canonical);
}

}  // namespace

bool MatchDroppedFile(const QString& folder, const QString& fileName, qint64 itemTime,
                      QString& path, bool& isFolder)
{
    // The page reports bare names; anything else could point outside the
    // folder looked in.
    if (!IsBareName(fileName))
        return false;
    QString base = folder;
    base.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    const QString candidate = base + fileName;
    const QFileInfo info(candidate);
    if (info.exists()) {
        if (!TimeMatches(itemTime, info))
            return false;
        path = candidate;
        isFolder = info.isDir();
        return true;
    }
    if (!candidate.endsWith(QLatin1String(".zip")))
        return false;
    const QString unzipped = candidate.left(candidate.size() - 4);
    const QFileInfo folderInfo(unzipped);
    // The length test refuses the bare name .zip: in /a/ the candidate /a/.zip would shrink to
    // /a/, the searched folder itself.
    if (unzipped.size() <= base.size() || !folderInfo.isDir() || !TimeMatches(itemTime, folderInfo))
        return false;
    path = unzipped;
    return true;
}

void handle_getFileNumber(const QString& path, int& counter)
{
    QSet<QString> ancestors;
    CountFiles(path, counter, ancestors);
}

int HalvoCore::ChooseLocalFiles(QList<QString>& files)
{
    return RunChoice(false, &files, nullptr);
}

int HalvoCore::ChooseLocalFolder(QString& folder)
{
    return RunChoice(true, nullptr, &folder);
}

// m_fileChoiceOpen admits one chooser at a time, since the globals hold a single answer; a second
// caller gets kCoreChoiceOpen at once. folder decides which of files and path is written, and the
// other may be null.
int HalvoCore::RunChoice(bool folder, QList<QString>* files, QString* path)
{
    {
        SessionPartsUse use(m_session.parts);
        if (const int r = SessionGuard())
            return r;
    }
    {
        std::lock_guard<std::mutex> locker(m_settingsMutex);
        if (m_fileChoiceOpen)
            return kCoreChoiceOpen;
        m_fileChoiceOpen = true;
    }
    if (QThread::currentThread() == thread()) {
        // On the GUI thread itself a queued request could never be served
        // while this call waits: show the chooser directly.
        if (folder)
            onSelectedFolder();
        else
            onSelectedFiles();
    } else {
        {
            QMutexLocker locker(&m_mutex_select);
            // Cleared before the request is emitted; clearing it afterwards could wipe out a
            // finish already signalled and leave the wait below without an end.
            m_SelectFinish = false;
        }
        if (folder)
            emit request_selectFolder();
        else
            emit request_selectFiles();
    }
    {
        QMutexLocker locker(&m_mutex_select);
        // Tested in a loop because a condition can wake without cause. On the GUI thread the slot
        // has already set the flag, so there is no wait.
        while (!m_SelectFinish)
            m_cond_selectfinish.wait(&m_mutex_select);
        if (folder)
            *path = m_SelectedFolderName;
        else
            files->append(m_SelectedFileNames);
    }
    std::lock_guard<std::mutex> locker(m_settingsMutex);
    m_fileChoiceOpen = false;
    return kCoreOk;
}

void HalvoCore::onSelectedFiles()
{
    // Held while the dialog is open: a caller in RunChoice either sleeps in the wait, which gives
    // the mutex up, or blocks on taking it, and so sees the list and the flag change together.
    QMutexLocker locker(&m_mutex_select);
    m_SelectedFileNames = ChooseFilesDialog();
    m_SelectFinish = true;
    m_cond_selectfinish.wakeAll();
}

void HalvoCore::onSelectedFolder()
{
    QMutexLocker locker(&m_mutex_select);
    m_SelectedFolderName = ChooseFolderDialog();
    m_SelectFinish = true;
    m_cond_selectfinish.wakeAll();
}

int HalvoCore::DragLocalFiles(const QList<FileAttr>& items, QList<QString>& files,
                              QList<QString>& folders)
{
    {
        SessionPartsUse use(m_session.parts);
        if (const int r = SessionGuard())
            return r;
    }
    QString base = m_watch->FrontFinderPath();
    for (const FileAttr& item : items) {
        QString path;
        bool isFolder = false;
        bool found = MatchDroppedFile(base, item.fileName, item.lastModifiedTime, path, isFolder);
        if (!found) {
            // base is not reset for the next item: if one item is missing in /x/y but found in /x,
            // the following items start at /x. An item found in none of the places is left out
            // without an error.
            QDir parent(base);
            if (parent.cdUp())
                base = parent.absolutePath();
            found = MatchDroppedFile(base, item.fileName, item.lastModifiedTime, path, isFolder);
        }
        if (!found) {
            base = DesktopFolder();
            found = MatchDroppedFile(base, item.fileName, item.lastModifiedTime, path, isFolder);
        }
        if (found)
            (isFolder ? folders : files).append(path);
    }
    return kCoreOk;
}

QString HalvoCore::GetCurrentUserName()
{
    char buffer[128] = {0};
    if (m_handle == nullptr || HLVC_GetOpt(m_handle, HLVC_OPT_ACCOUNT_NAME, buffer, sizeof buffer) != 0)
        return QString();
    buffer[sizeof buffer - 1] = '\0';
    const QString name = QString::fromUtf8(buffer);
    // Used as a folder name: only a single safe component.
    return IsSafePathComponent(name) ? name : QString();
}

int HalvoCore::OpenDownloadDir()
{
    if (IsOutNetwork())
        return kCoreNetworkOut;
    QString folder;
    bool account = false;
    {
        std::lock_guard<std::mutex> locker(m_settingsMutex);
        folder = DownloadDir;
        account = subDirAccount;
    }
    if (account) {
        folder += QLatin1Char('/') + GetCurrentUserName();
        // One pass may leave a pair behind: /// becomes // and only the second pass makes it a
        // single slash.
        while (folder.contains(QLatin1String("//")))
            folder.replace(QLatin1String("//"), QLatin1String("/"));
        if (!QFileInfo::exists(folder))
            QDir().mkdir(folder);
    }
    return OpenFileLocation(folder) == -1 ? kCoreRevealFailed : kCoreOk;
}

int HalvoCore::OpenUploadFileLocation(const QString& fileId)
{
    {
        SessionPartsUse use(m_session.parts);
        if (const int r = SessionGuard())
            return r;
    }
    FileStat_t record{};
    if (const int r = GetFileOnServer(0, fileId, record))
        return r;
    // strnlen stops at the end of the array, so a path that fills abs_path without a terminator is
    // not read past it.
    const QString path = QString::fromUtf8(record.abs_path, static_cast<int>(strnlen(record.abs_path, sizeof record.abs_path)));
    if (OpenFileLocation(path) == 0)
        return kCoreOk;
    if (record.composition != 0 && OpenFileLocation(QFileInfo(path).absolutePath()) == 0)
        return kCoreOk;
    return kCoreRevealFailed;
}

int HalvoCore::OpenDownloadFileLocation(const QString& fileId)
{
    QString path;
    {
        SessionPartsUse use(m_session.parts);
        if (const int r = SessionGuard())
            return r;
        m_dao->SearchDispatchFile(fileId, path);
    }
    if (path.isEmpty())
        return kCoreRevealFailed;
    return OpenFileLocation(path) == -1 ? kCoreRevealFailed : kCoreOk;
}

int HalvoCore::OpenLogFileLocation()
{
    {
        SessionPartsUse use(m_session.parts);
        if (const int r = SessionGuard())
            return r;
    }
    QString path;
    {
        std::lock_guard<std::mutex> locker(m_settingsMutex);
        path = m_clientLogPath;
    }
    if (OpenFileLocation(path) == 0 || OpenFileLocation(QFileInfo(path).absolutePath()) == 0)
        return kCoreOk;
    return kCoreRevealFailed;
}

int HalvoCore::GetFileNumber(const QList<QString>& paths, int& counter)
{
    // counter is added to, not reset, so the caller sets its start. A path that is a plain file
    // adds nothing, because CountFiles only looks inside folders.
    for (const QString& p : paths)
        handle_getFileNumber(p, counter);
    return kCoreOk;
}
