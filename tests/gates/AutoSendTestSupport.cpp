/*
 * Plays back queued result codes for the three steps of an automatic send: creating a package,
 * listing its files and creating its upload task. A package stored by the first step is what the
 * second reads to build its file records, while the third only echoes the package id into the
 * task. Each step draws from its own queue, so codes must be queued before the calls they are
 * meant for. One mutex guards the queues and records, so a test can read them while another thread
 * sends. The gate helpers drive a real DataManager over folders on disk and read the results back.
 */
#include "AutoSendTestSupport.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <cstring>
#include <thread>

#include "GateFiles.h"
#include "GateLog.h"
#include "TGFileDao.h"
#include "GateTestSupport.h"

namespace {

// Cuts the UTF-8 bytes to size - 1 so the zeroed field keeps its terminator: a 10-byte text in an
// 8-byte field leaves 7 bytes and a zero. size must be at least 1, or size - 1 wraps around.
void Put(char* field, size_t size, const QString& text)
{
    const QByteArray b = text.toUtf8();
    std::memset(field, 0, size);
    std::memcpy(field, b.constData(), qMin(size_t(b.size()), size - 1));
}

FileStat_t Record(const QString& id, const QString& absPath, int type, qint64 size)
{
    FileStat_t r;
    std::memset(&r, 0, sizeof r);
    Put(r.id, sizeof r.id, id);
    Put(r.abs_path, sizeof r.abs_path, absPath);
    r.type = type;
    r.size = size;
    return r;
}

} // namespace

// Takes no lock itself: callers already hold m_mutex, which is not recursive.
int ScriptedCore::Pop(std::deque<int>& codes)
{
    if (codes.empty())
        return 0;
    const int c = codes.front();
    codes.pop_front();
    return c;
}

int ScriptedCore::CreatePackagePortalV3(const QString& projectId, const QString& title, const QString& notes,
                                        const QList<QString>& receiverIds, const QList<PortalFile*>& files,
                                        const QList<PortalFile*>& folders, QString& pkgId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const int code = Pop(m_packageCodes);
    // A failing code returns before anything is stored, so Packages() holds successes only and
    // pkgId stays as the caller set it.
    if (code != 0)
        return code;
    Package p;
    // Numbered by stored packages, not by calls: if the first call fails, the second still gets
    // "pkg1".
    p.id = QStringLiteral("pkg%1").arg(m_packages.size() + 1);
    p.title = title;
    p.projectId = projectId;
    p.notes = notes;
    p.receivers = receiverIds;
    // Entries are copied by value, so the record does not depend on the caller's pointers
    // afterwards.
    for (const PortalFile* f : files)
        p.files.append(*f);
    for (const PortalFile* f : folders)
        p.folders.append(*f);
    m_packages.push_back(p);
    pkgId = p.id;
    return 0;
}

int ScriptedCore::GetUploadPackageFiles(const QString& pkgId, std::vector<FileStat_t>& files)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Recorded before the code is taken, so failed calls are listed too.
    m_fileListCalls.append(pkgId);
    const int code = Pop(m_fileCodes);
    if (code != 0)
        return code;
    // An id that matches no package still answers 0 and adds nothing to files.
    for (const Package& p : m_packages) {
        if (p.id != pkgId)
            continue;
        // Files and folders share one counter: two files and a folder in pkg1 become pkg1-f0,
        // pkg1-f1 and pkg1-f2.
        int n = 0;
        // The size is read from disk now, not at packaging time; a file deleted since then reports
        // 0.
        for (const PortalFile& f : p.files)
            files.push_back(Record(pkgId + "-f" + QString::number(n++), f.absPath, 1, QFileInfo(f.absPath).size()));
        for (const PortalFile& f : p.folders)
            files.push_back(Record(pkgId + "-f" + QString::number(n++), AddSuffix(f.absPath), 0, 0));
    }
    return 0;
}

void ScriptedCore::SetTaskHook(TaskHook hook)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_taskHook = std::move(hook);
}

int ScriptedCore::CreateUploadTask(const QString& tgPath, const QString& pkgId, int start, RealTimeTask& task)
{
    // The hook is copied under the lock but run outside it, so it can call back into this object,
    // for example to queue codes, without deadlock. The delay also runs unlocked and does not
    // block readers.
    TaskHook hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        hook = m_taskHook;
    }
    if (hook)
        hook(tgPath, pkgId);
    if (taskDelayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(taskDelayMs.load()));
    std::lock_guard<std::mutex> lock(m_mutex);
    // Added only after the hook and the delay, so a call still held up there is not yet in
    // TaskCalls().
    m_taskCalls.append(tgPath + "|" + pkgId + "|" + QString::number(start));
    const int code = Pop(m_taskCodes);
    // Reports success but leaves task exactly as the caller passed it.
    if (code == kNoTask)
        return 0;
    if (code != 0)
        return code;
    task.taskId = "task-" + pkgId;
    task.taskName = "name-" + pkgId;
    task.pkgID = pkgId;
    return 0;
}

void ScriptedCore::FailPackages(std::initializer_list<int> codes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Appends to what is still queued. A 0 lets one call through: {5, 0, 7} fails the first and
    // third calls only.
    m_packageCodes.insert(m_packageCodes.end(), codes);
}

void ScriptedCore::FailFileLists(std::initializer_list<int> codes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fileCodes.insert(m_fileCodes.end(), codes);
}

void ScriptedCore::FailTasks(std::initializer_list<int> codes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_taskCodes.insert(m_taskCodes.end(), codes);
}

std::vector<ScriptedCore::Package> ScriptedCore::Packages() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_packages;
}

QStringList ScriptedCore::PackagedPaths() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QStringList out;
    for (const Package& p : m_packages) {
        for (const PortalFile& f : p.files)
            out.append(f.absPath);
        for (const PortalFile& f : p.folders)
            out.append(f.absPath);
    }
    return out;
}

QStringList ScriptedCore::FileListCalls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fileListCalls;
}

QStringList ScriptedCore::TaskCalls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_taskCalls;
}

GateSetup::GateSetup() : m_dm(std::make_unique<DataManager>(nullptr)) {}

// Members are destroyed in reverse order of declaration, so the manager goes before the temporary
// folder is deleted.
GateSetup::~GateSetup() = default;

QString GateSetup::AddGate(const QString& name, quint64 pkgSize)
{
    const QString path = m_tmp.path() + "/" + name;
    QDir().mkpath(GateConfigDir(path));
    TGBase b;
    b.tgPath = path;
    b.tgName = name;
    b.ownerID = "u1";
    b.projectID = "prj-" + name;
    b.notes = "notes of " + name;
    b.receiverIDs = QStringList{"r1", "r2"};
    b.pkgSize = pkgSize;
    m_dm->AppendDispatchGate(b, TG_UPLOADED_KEEP, 1);
    return path;
}

void GateSetup::Detect(const QString& tgPath)
{
    QList<QFileInfo> entries;
    GetFilesInDir(tgPath, 0, false, entries);
    bool again = false;
    m_dm->FindAndAddNewDispatchFile(tgPath, entries, &again);
}

QStringList GateSetup::Waiting(const QString& tgPath)
{
    QStringList out;
    // The extra 1 drops the slash: for the gate "/t/g", the path "/t/g/a/b.txt" becomes "a/b.txt".
    for (const DispatchLiveFile& f : m_dm->GetDispatchLiveFiles(tgPath))
        out.append(f.path.mid(tgPath.size() + 1));
    return out;
}

QList<TGFile*> GateSetup::Rows(const QString& tgPath)
{
    QList<TGFile*> rows;
    TGFileDao(GateFileDbPath(tgPath)).SearchTGFile(&rows);
    return rows;
}

QString GateSetup::GateLog(const QString& tgPath) const
{
    // The date is taken at the time of the call, so after midnight this reads the new day's log. A
    // log that cannot be opened gives an empty string.
    return QString::fromUtf8(ReadFile(GateLogFilePath(tgPath, QDate::currentDate())));
}

void MakeSparseFile(const QString& path, qint64 size)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // Resizing sets the length without writing any data. A failed open is not reported.
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.resize(size);
}
