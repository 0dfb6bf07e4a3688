// The main road of a transfer: user A packages a big file, a tree of small
// files (merged into containers) and an empty folder, uploads it; user B,
// a receiver, gets the new package, downloads it automatically and ends up
// with the same tree, byte for byte. The second test breaks the upload in
// the middle (network out, then back) and expects the same result.
#include "core/base/digest.h"
#include "core/halvo_core.h"
#include "core/base/network_out.h"
#include "dispatch/DispatchRecords.h"
#include "dispatch/IdBuffers.h"
#include "halvo_core_peer.h"
#include "halvokit/halvokit_control.h"
#include "live_session.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#ifndef VELBROOK_E2E_BIG_MIB
#define VELBROOK_E2E_BIG_MIB 200
#endif

namespace {

constexpr int kSmallFiles = 3000;

struct Rng {
    uint64_t s;
    uint64_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

QByteArray RandomBytes(Rng& rng, qint64 n)
{
    QByteArray out(static_cast<int>(n), Qt::Uninitialized);
    for (qint64 i = 0; i < n; i += 8) {
        const uint64_t v = rng.next();
        std::memcpy(out.data() + i, &v, static_cast<size_t>(std::min<qint64>(8, n - i)));
    }
    return out;
}

// src/big.bin, src/tree/<3000 small files in nested folders>, src/empty/.
void MakeSource(const QString& src)
{
    Rng rng{0x9E3779B97F4A7C15ull};
    {
        QDir().mkpath(src);
        QFile big(src + "/big.bin");
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        for (int mib = 0; mib < VELBROOK_E2E_BIG_MIB; ++mib)
            big.write(RandomBytes(rng, 1 << 20));
    }
    for (int i = 0; i < kSmallFiles; ++i) {
        const QString dir = src + QString("/tree/d%1/s%2").arg(i % 7).arg(i % 13);
        WriteAll(dir + QString("/file-%1.dat").arg(i), RandomBytes(rng, 1 + rng.next() % 3000));
    }
    WriteAll(src + "/tree/.hidden-file", "hidden");
    QDir().mkpath(src + "/empty");
}

bool TaskFinished(HalvoCore& core, int type, const QString& pkgId, QString* taskId = nullptr)
{
    QList<RealTimeTask> done;
    int total = 0;
    core.GetFinishedTaskList(0, 0, total, done);
    for (const RealTimeTask& t : done) {
        if (t.taskType == type && t.pkgID == pkgId) {
            if (taskId != nullptr)
                *taskId = t.taskId;
            return true;
        }
    }
    return false;
}

// Largest number of files of ids the sender's library reported as
// transferring at once, sampled until stop is set.
class InFlightMonitor {
public:
    InFlightMonitor(HLVC_HANDLE h, const std::vector<FileStat_t>& files) : m_handle(h)
    {
        for (const FileStat_t& f : files)
            m_ids.append(QString::fromUtf8(f.id));
        m_count = m_ids.count();
        m_thread = std::thread([this] { Run(); });
    }
    ~InFlightMonitor() { Stop(); }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    int max() const { return m_max; }

private:
    void Run()
    {
        std::vector<FileTransferDetail> out(static_cast<size_t>(m_count));
        while (!m_stop) {
            int n = m_count;
            if (HLVC_GetFilesTransferDetail(m_handle, HLVC_SIDE_SEND, m_ids.data(), m_count,
                                            out.data(), &n) == 0) {
                int running = 0;
                for (int i = 0; i < n; ++i)
                    running += out[static_cast<size_t>(i)].state == 1;
                m_max = std::max(m_max.load(), running);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    HLVC_HANDLE m_handle;
    IdBuffers m_ids;
    int m_count = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_max{0};
    std::thread m_thread;
};

FileTransferDetail SendDetail(HLVC_HANDLE h, const QString& fileId)
{
    const IdBuffers id(QStringList{fileId});
    FileTransferDetail d;
    std::memset(&d, 0, sizeof d);
    int n = 1;
    HLVC_GetFilesTransferDetail(h, HLVC_SIDE_SEND, id.data(), 1, &d, &n);
    return d;
}

class TransferRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(server.server().addProject("prj1", "Workspace One"));
        a = std::make_unique<LiveUser>(server, "ua", "alice");
        b = std::make_unique<LiveUser>(server, "ub", "bob");
        ASSERT_EQ(0, a->activation());
        ASSERT_EQ(0, b->activation());
        HalvoCore& ca = a->core();
        ASSERT_EQ(0, ca.SetDigestMethod(1));
        ASSERT_EQ(0, ca.SetTreatSmallFileType(4));
        ASSERT_EQ(0, ca.SetSmallFileUnit(64 * 1024));
        ASSERT_EQ(0, ca.SetMergeFileUnit(16 * 1024));
        ASSERT_EQ(0, ca.SetMaxUploadConcurrentNum(2));
        for (HalvoCore* c : {&a->core(), &b->core()}) {
            c->SetIsSubDirAccount(true);
            c->SetIsSubDirWorkspace(true);
            c->SetIsSubDirSender(true);
        }
        MakeSource(src.path());
    }
    void TearDown() override
    {
        hlvc_ctl_reset();
        b.reset();
        a.reset();
    }

    // Packages the source as user A, checks the entries the server lists.
    QString Package(std::vector<FileStat_t>& files)
    {
        QString pkg;
        EXPECT_EQ(0, a->core().CreatePackageV3("prj1", "Road", "notes", {"ub"}, {src.path() + "/big.bin"},
                                               {src.path() + "/tree", src.path() + "/empty"}, 1, pkg));
        EXPECT_EQ(0, a->core().GetUploadPackageFiles(pkg, files));
        int containers = 0, folders = 0, members = 0;
        for (const FileStat_t& f : files) {
            if (f.composition == 4) {
                ++containers;
                members += QString::fromUtf8(f.name).section('-', -1).section('.', 0, 0).toInt();
            }
            if (f.type == 0)
                ++folders;
            if (std::strcmp(f.name, "big.bin") == 0) {
                char md5[64] = {0};
                file_md5((src.path() + "/big.bin").toUtf8().constData(), md5, sizeof md5);
                EXPECT_STREQ(md5, f.digest);
                EXPECT_EQ(1, f.digest_method);
            }
        }
        EXPECT_GE(containers, 2);
        EXPECT_EQ(1, folders);
        EXPECT_EQ(kSmallFiles + 1, members);
        return pkg;
    }

    QString Received() const { return b->downloadDir() + "/bob/Workspace One/alice"; }

    // B's download of the package runs to the end and matches the source.
    void ExpectDelivered(const QString& pkg)
    {
        QString downloadTask;
        ASSERT_TRUE(WaitFor([&] {
            a->taskEvents();
            return TaskFinished(b->core(), 1, pkg, &downloadTask);
        }, 240000));
        EXPECT_TRUE(b->packageEvents().contains("512:" + pkg)) << b->packageEvents().join(",").toStdString();
        EXPECT_EQ("", CompareTrees(src.path(), Received()).toStdString());

        QList<RealTimeFile> files;
        ASSERT_EQ(0, b->core().GetDownloadFileList(downloadTask, files));
        for (const RealTimeFile& f : files)
            EXPECT_EQ(2, f.fileState) << f.fileName.toStdString();
        ASSERT_EQ(0, b->core().DeleteDownloadTasks({downloadTask}));
        RealTimeTask gone;
        EXPECT_EQ(3, b->core().GetDownloadTask(downloadTask, gone));
    }

    ScopedAppData appData;
    LiveServer server;
    TestDir src;
    std::unique_ptr<LiveUser> a;
    std::unique_ptr<LiveUser> b;
};

}  // namespace

TEST_F(TransferRoad, PackageUploadAndAutomaticDownload)
{
    std::vector<FileStat_t> files;
    const QString pkg = Package(files);
    HLVC_HANDLE ha = HalvoCoreTestPeer::Handle(a->core());
    InFlightMonitor monitor(ha, files);
    RealTimeTask up;
    ASSERT_EQ(0, a->core().CreateUploadTask(pkg, 1, up));
    EXPECT_EQ(static_cast<int>(files.size()), up.fileNum);
    ASSERT_TRUE(WaitFor([&] {
        // Keep-alives keep both sessions open (a slow run must not end by
        // the 120 s limit) and collect B's events.
        a->taskEvents();
        b->taskEvents();
        return TaskFinished(a->core(), 0, pkg);
    }, 240000));
    monitor.Stop();
    EXPECT_GE(monitor.max(), 1);
    EXPECT_LE(monitor.max(), 2);

    // The finished upload (the cache forgets it at its next refresh).
    RealTimeTask done;
    ASSERT_TRUE(WaitFor([&] {
        return a->core().GetUploadTask(up.taskId, done) == 0 && done.taskState == 2;
    }));
    EXPECT_EQ(2, done.taskState);
    EXPECT_FLOAT_EQ(100.0f, done.percent);
    QList<RealTimeFile> stored;
    ASSERT_EQ(0, a->core().GetUploadFileList(up.taskId, stored));
    EXPECT_EQ(static_cast<int>(files.size()), stored.size());

    ExpectDelivered(pkg);
    ASSERT_EQ(0, a->core().DeleteUploadTasks({up.taskId}));
    EXPECT_EQ(3, a->core().GetUploadTask(up.taskId, done));
}

TEST_F(TransferRoad, BrokenUploadResumes)
{
    std::vector<FileStat_t> files;
    const QString pkg = Package(files);
    QString bigId;
    for (const FileStat_t& f : files) {
        if (std::strcmp(f.name, "big.bin") == 0)
            bigId = QString::fromUtf8(f.id);
    }
    ASSERT_FALSE(bigId.isEmpty());
    HLVC_HANDLE ha = HalvoCoreTestPeer::Handle(a->core());
    const int64_t bigSize = int64_t(VELBROOK_E2E_BIG_MIB) << 20;
    // About 300 slow steps, so the break lands in the middle.
    hlvc_ctl_pace(static_cast<int>(bigSize / 300), 5);

    RealTimeTask up;
    ASSERT_EQ(0, a->core().CreateUploadTask(pkg, 1, up));
    ASSERT_TRUE(WaitFor([&] {
        const FileTransferDetail d = SendDetail(ha, bigId);
        return d.state == 1 && d.finishSize > 0;
    }, 120000));
    // Held from here on, so the break lands in the middle however long the
    // offline handling below takes on a busy machine.
    hlvc_ctl_hold(bigId.toUtf8().constData(), 1);

    // The network goes; the engine stops the transfer.
    ASSERT_GE(hlvc_ctl_inject_event("ua", HLVC_EVT_OFFLINE, 1005, nullptr, nullptr, nullptr), 1);
    ASSERT_TRUE(WaitFor([] { return IsOutNetwork(); }));
    hlvc_ctl_fail(bigId.toUtf8().constData(), 1005);
    ASSERT_TRUE(WaitFor([&] { return SendDetail(ha, bigId).state != 1; }));
    const FileTransferDetail broken = SendDetail(ha, bigId);
    EXPECT_GT(broken.finishSize, 0);
    EXPECT_LT(broken.finishSize, bigSize);
    RealTimeTask task;
    ASSERT_EQ(13, a->core().GetUploadTask(up.taskId, task));  // guarded while out

    // Back online: the file is tried again and resumes.
    hlvc_ctl_hold(bigId.toUtf8().constData(), 0);
    hlvc_ctl_pace(0, 0);
    ASSERT_GE(hlvc_ctl_inject_event("ua", HLVC_EVT_ONLINE, 0, nullptr, nullptr, nullptr), 1);
    ASSERT_TRUE(WaitFor([] { return !IsOutNetwork(); }));
    ASSERT_TRUE(WaitFor([&] {
        a->taskEvents();
        b->taskEvents();
        return TaskFinished(a->core(), 0, pkg);
    }, 240000));
    ExpectDelivered(pkg);
}
