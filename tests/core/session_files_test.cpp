// File choice, dropped items, file counts, file-manager locations, the
// front-folder watch and the folder helpers of the session.
#include "session_test_support.h"

#include "core/base/trace_log.h"

#include "core/file_choice.h"
#include "core/base/preferences.h"
#include "core/base/private_files.h"
#include "core/session_support.h"
#include "platform/browser_active.h"
#include "platform/file_chooser.h"
#include "platform/file_reveal.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

// Sets a path's modification time to ms since 1970 (whole seconds).
void SetMTime(const QString& path, qint64 ms)
{
    struct timeval tv[2];
    // The first entry is the access time, the second the modification time. The division drops the
    // milliseconds: 1700000000400 becomes 1700000000 seconds.
    tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(ms / 1000);
    tv[0].tv_usec = tv[1].tv_usec = 0;
    lutimes(QFile::encodeName(path).constData(), tv);
}

constexpr qint64 kT = 1700000000000;  // a whole second

TEST(DroppedItems, TimeAndNameRules)
{
    TestDir dir;
    WriteAll(dir.file("a.txt"), "x");
    SetMTime(dir.file("a.txt"), kT);
    QDir().mkpath(dir.file("Photos"));
    SetMTime(dir.file("Photos"), kT);
    QString path;
    bool folder = true;
    // A file matches when the given time lies in the same second as its own: for a file at kT, 400
    // and 999 ms later match and 1 ms earlier does not. Names that are empty, are just dots or
    // contain a slash come with the fitting time kT, so the time cannot be why they fail.
    struct Case {
        const char* name;
        qint64 time;
        bool found;
    } cases[] = {
        {"a.txt", kT, true},        {"a.txt", kT + 400, true}, {"a.txt", kT + 999, true},
        {"a.txt", kT - 1, false},   {"a.txt", 0, false},       {"b.txt", kT, false},
        {"../a.txt", kT, false},    {"..", kT, false},         {".", kT, false},
        {"x/../a.txt", kT, false},  {"", kT, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MatchDroppedFile(dir.path(), c.name, c.time, path, folder), c.found);
    }
    ASSERT_TRUE(MatchDroppedFile(dir.path() + "/", "a.txt", kT, path, folder));
    EXPECT_EQ(path, dir.file("a.txt"));
    EXPECT_FALSE(folder);
    ASSERT_TRUE(MatchDroppedFile(dir.path(), "Photos", kT + 5, path, folder));
    EXPECT_TRUE(folder);
    // "Photos.zip" that does not exist is the folder, to be packed.
    folder = false;
    // The name on offer is a zip, but the path returned is that of the folder and the folder flag
    // stays false; the folder's own time is what has to fit.
    ASSERT_TRUE(MatchDroppedFile(dir.path(), "Photos.zip", kT + 5, path, folder));
    EXPECT_EQ(path, dir.file("Photos"));
    EXPECT_FALSE(folder);
    // Without its suffix this name is empty and would mean the searched folder itself.
    EXPECT_FALSE(MatchDroppedFile(dir.path(), ".zip", kT, path, folder));
}

TEST(FileCounts, FoldersAndLinkLoops)
{
    TestDir dir;
    for (const char* f : {"a", "b", "c", "sub/d", "sub/e", ".hidden"})
        WriteAll(dir.file(f), "1");
    // The five are a, b, c, sub/d and sub/e: the hidden file and the folder sub itself do not
    // count. The function adds to the counter it is given, so it has to be set to 0 before each
    // new count.
    int counter = 0;
    handle_getFileNumber(dir.path(), counter);
    EXPECT_EQ(counter, 5);
    handle_getFileNumber(dir.file("a"), counter);
    EXPECT_EQ(counter, 5);
    // A link to its own folder is not entered again.
    ASSERT_EQ(symlink(QFile::encodeName(dir.path()).constData(),
                      QFile::encodeName(dir.file("sub/loop")).constData()), 0);
    counter = 0;
    handle_getFileNumber(dir.path(), counter);
    // Followed, the link would lead through sub/loop/sub/loop without end; it is not counted as a
    // file either.
    EXPECT_EQ(counter, 5);
}

TEST(FolderHelpers, RemoveDirTreeNeverTouchesLinkTargets)
{
    TestDir outside;
    WriteAll(outside.file("precious"), "keep");
    // The odd modes of the targets are the probe: a chmod that followed a link would change 0444
    // or 0555.
    chmod(QFile::encodeName(outside.file("precious")).constData(), 0444);
    QDir().mkpath(outside.file("folder"));
    chmod(QFile::encodeName(outside.file("folder")).constData(), 0555);
    TestDir dir;
    const QString tree = dir.file("tree");
    WriteAll(tree + "/x/y/file", "1");
    WriteAll(tree + "/.hidden", "1");
    // An ordinary user needs write permission on a folder to remove a file in it, so RemoveDirTree
    // has to open up this one first.
    chmod(QFile::encodeName(tree + "/x/y").constData(), 0500);
    ASSERT_EQ(symlink(QFile::encodeName(outside.file("precious")).constData(), QFile::encodeName(tree + "/link").constData()), 0);
    ASSERT_EQ(symlink(QFile::encodeName(outside.file("folder")).constData(), QFile::encodeName(tree + "/x/dirlink").constData()), 0);
    EXPECT_TRUE(RemoveDirTree(tree));
    EXPECT_FALSE(QFileInfo::exists(tree));
    EXPECT_EQ(ReadAll(outside.file("precious")), "keep");
    struct stat st;
    ASSERT_EQ(stat(QFile::encodeName(outside.file("precious")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    ASSERT_EQ(stat(QFile::encodeName(outside.file("folder")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0555u);
    chmod(QFile::encodeName(outside.file("folder")).constData(), 0755);
    EXPECT_TRUE(RemoveDirTree(dir.file("never-there")));
    // A link given as the tree itself is not followed.
    ASSERT_EQ(symlink(QFile::encodeName(outside.path()).constData(), QFile::encodeName(dir.file("top")).constData()), 0);
    EXPECT_FALSE(RemoveDirTree(dir.file("top")));
    EXPECT_TRUE(QFileInfo::exists(outside.file("precious")));
}

TEST(FolderHelpers, PrivateFolderRefusesForeignOrLinkedPlaces)
{
    TestDir dir;
    const QString p = dir.file("base/user");
    ASSERT_TRUE(MakePrivateFolder(p));
    struct stat st;
    // lstat looks at the path itself, so a link in its place could not pass with the mode of its
    // target.
    ASSERT_EQ(lstat(QFile::encodeName(p).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A folder that exists already is tightened, not just accepted: 0777 goes back to 0700.
    chmod(QFile::encodeName(p).constData(), 0777);
    ASSERT_TRUE(MakePrivateFolder(p));
    lstat(QFile::encodeName(p).constData(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A link planted where the folder should be is refused, its target untouched.
    QDir().mkpath(dir.file("elsewhere"));
    chmod(QFile::encodeName(dir.file("elsewhere")).constData(), 0755);
    ASSERT_EQ(symlink(QFile::encodeName(dir.file("elsewhere")).constData(), QFile::encodeName(dir.file("planted")).constData()), 0);
    EXPECT_FALSE(MakePrivateFolder(dir.file("planted")));
    stat(QFile::encodeName(dir.file("elsewhere")).constData(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(UserTempBase("/home/u/.cache/app"), "/home/u/.cache/app/temp");
    // An empty base must stay empty, or the result would be /temp at the root of the file system.
    EXPECT_EQ(UserTempBase(QString()), QString());
}

TEST(PrivateFiles, OwnerOnlyWhateverTheUmask)
{
    // Under this mask a plain creation gives folders 0755 and files 0644, so the 0700 and 0600
    // below come from the helpers. The mask belongs to the whole process, hence the saved value
    // put back on the last line.
    const mode_t oldMask = umask(022);
    TestDir dir;
    // Follows links and keeps the special bits as well as the permissions; a missing path gives 0,
    // which equals none of the expected modes.
    auto mode = [](const QString& path) {
        struct stat st;
        return stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0u;
    };
    // Every missing level 0700; the existing folder above keeps its mode.
    chmod(QFile::encodeName(dir.path()).constData(), 0755);
    EXPECT_TRUE(MakeOwnerOnlyFolder(dir.file("a/b/c")));
    for (const char* level : {"a", "a/b", "a/b/c"})
        EXPECT_EQ(mode(dir.file(level)), 0700u) << level;
    EXPECT_EQ(mode(dir.path()), 0755u);
    QDir().mkpath(dir.file("open"));
    chmod(QFile::encodeName(dir.file("open")).constData(), 0755);
    // Unlike an existing folder above new levels, an existing folder that is itself the one asked
    // for is set to 0700.
    EXPECT_TRUE(MakeOwnerOnlyFolder(dir.file("open")));
    EXPECT_EQ(mode(dir.file("open")), 0700u);
    WriteAll(dir.file("plain"), "x");
    EXPECT_FALSE(MakeOwnerOnlyFolder(dir.file("plain")));
    EXPECT_FALSE(MakeOwnerOnlyFolder(QString()));

    // Files: made empty, or set to 0600 with their content kept; through a
    // link the target; a folder, a FIFO (never waited on) or a missing
    // folder refused.
    EXPECT_TRUE(MakeOwnerOnlyFile(dir.file("new")));
    EXPECT_EQ(mode(dir.file("new")), 0600u);
    EXPECT_EQ(ReadAll(dir.file("new")), "");
    WriteAll(dir.file("old"), "kept");
    chmod(QFile::encodeName(dir.file("old")).constData(), 0644);
    EXPECT_TRUE(MakeOwnerOnlyFile(dir.file("old")));
    EXPECT_EQ(mode(dir.file("old")), 0600u);
    EXPECT_EQ(ReadAll(dir.file("old")), "kept");
    // Opened up again, so the 0600 read after the call through the link proves that the target was
    // changed.
    chmod(QFile::encodeName(dir.file("old")).constData(), 0644);
    ASSERT_EQ(symlink(QFile::encodeName(dir.file("old")).constData(), QFile::encodeName(dir.file("link")).constData()), 0);
    EXPECT_TRUE(MakeOwnerOnlyFile(dir.file("link")));
    EXPECT_EQ(mode(dir.file("old")), 0600u);
    ASSERT_EQ(mkfifo(QFile::encodeName(dir.file("fifo")).constData(), 0644), 0);
    // Opening a FIFO can block until another process opens the other end, so a helper that waited
    // would hang the test here.
    EXPECT_FALSE(MakeOwnerOnlyFile(dir.file("fifo")));
    EXPECT_FALSE(MakeOwnerOnlyFile(dir.file("open")));
    EXPECT_FALSE(MakeOwnerOnlyFile(dir.file("missing/file")));
    EXPECT_FALSE(MakeOwnerOnlyFile(QString()));
    umask(oldMask);
}

TEST(AccessKey, RandomAndComparedWhole)
{
    const QString a = MakeAccessKey();
    const QString b = MakeAccessKey();
    EXPECT_EQ(a.size(), 48);
    EXPECT_NE(a, b);
    EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
    EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
    EXPECT_FALSE(ConstantTimeEquals("abc", "abcd"));
    EXPECT_FALSE(ConstantTimeEquals("", "a"));
    EXPECT_TRUE(ConstantTimeEquals("", ""));
}

TEST(BrowserActive, CallsTheRegisteredTarget)
{
    func_browserActive();  // nothing registered: nothing happens
    int calls = 0;
    SetBrowserActiveTarget([&] { ++calls; });
    func_browserActive();
    // The registered function refers to the local calls, so it has to be taken out before the test
    // ends.
    SetBrowserActiveTarget(nullptr);
    func_browserActive();
    EXPECT_EQ(calls, 1);
}

TEST(Reveal, StartsTheToolWithAnArgumentVector)
{
    TestDir dir;
    WriteAll(dir.file("a b;$(x).txt"), "1");
    QStringList seen;
    SetRevealLauncher([&](const QString& program, const QStringList& args) {
        seen << program << args;
        return true;
    });
    EXPECT_EQ(OpenFileLocation(dir.file("a b;$(x).txt")), 0);
    // For a file the folder that holds it is opened, so the file's name does not appear among the
    // arguments; a folder is opened itself, which gives the same list below.
    EXPECT_EQ(seen, (QStringList{"xdg-open", dir.path()}));
    seen.clear();
    EXPECT_EQ(OpenFileLocation(dir.path()), 0);
    EXPECT_EQ(seen, (QStringList{"xdg-open", dir.path()}));
    EXPECT_EQ(OpenFileLocation(dir.file("missing")), -1);
    SetRevealLauncher([](const QString&, const QStringList&) { return false; });
    EXPECT_EQ(OpenFileLocation(dir.path()), -1);
    SetRevealLauncher(nullptr);
}

TEST(FrontFolder, ProviderAnswersAreNormalised)
{
    UseTestDesktop();
    SystemWatch watch(nullptr, 5);
    EXPECT_EQ(watch.FrontFinderPath(), DesktopFolder());
    std::mutex answerMutex;  // the provider runs on the watch thread
    QString answer = "/srv/look/\n";
    auto answerWith = [&](const QString& text) {
        std::lock_guard<std::mutex> l(answerMutex);
        answer = text;
    };
    // The provider refers to answer and its mutex, which are declared after watch and destroyed
    // before it; it has to be gone before the test ends.
    watch.SetProvider([&] {
        std::lock_guard<std::mutex> l(answerMutex);
        return answer;
    });
    watch.onSystemMousePressed();  // not updating: no query
    EXPECT_EQ(watch.QueryCount(), 0);
    watch.StartUpdate();
    watch.onSystemMousePressed();
    // The trailing line break and slash of the answer are gone. A press sets the path before it
    // returns, so there is no wait.
    EXPECT_EQ(watch.FrontFinderPath(), "/srv/look");
    // This answer is a message and no absolute path, so the old /srv/look gives way to the Desktop
    // folder.
    answerWith("error: no window");
    watch.onSystemMousePressed();
    EXPECT_EQ(watch.FrontFinderPath(), DesktopFolder());
    // The timer queries on the watch thread.
    answerWith("/from/timer");
    EXPECT_TRUE(WaitFor([&] { return watch.FrontFinderPath() == "/from/timer"; }));
    // Without a provider: the Desktop folder.
    watch.SetProvider(nullptr);
    watch.onSystemMousePressed();
    EXPECT_EQ(watch.FrontFinderPath(), DesktopFolder());
    watch.StopUpdate();
}

// ---- with a session ---------------------------------------------------------

class ChoiceTest : public SessionFixture {
protected:
    void SetUp() override
    {
        // Set before the fixture's own SetUp, so that the session begins with the test's Desktop
        // folder in place.
        desktop = UseTestDesktop();
        SessionFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(Activate(*core, server.port(), "tok-1").result, 0);
    }
    void TearDown() override
    {
        // The seams are process-wide and their lambdas refer to locals of the test body, which are
        // gone by now. Clearing them here also covers a test that left early on a failed ASSERT.
        SetFileChooserSeam({});
        SetRevealLauncher(nullptr);
        SessionFixture::TearDown();
    }
    QString desktop;
};

TEST_F(ChoiceTest, ChoiceIsShownOnTheGuiThreadAndHandedBack)
{
    std::atomic<bool> onGui{false};
    SetFileChooserSeam({[&] {
                            onGui = QThread::currentThread() == core->thread();
                            return QStringList{"/one", "/two"};
                        },
                        [] { return QString(); }});
    QList<QString> files{"kept"};
    std::atomic<int> result{-1};
    // The request blocks until the GUI thread has shown the chooser, so it runs on a thread of its
    // own while this one serves events in WaitFor.
    std::thread request([&] { result = core->ChooseLocalFiles(files); });
    ASSERT_TRUE(WaitFor([&] { return result.load() != -1; }));
    request.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(onGui);
    EXPECT_EQ(files, (QList<QString>{"kept", "/one", "/two"}));

    // A cancelled folder choice: 0 and an empty path.
    QString folder = "x";
    // Back to -1, or the wait below would end at once on the 0 of the first request.
    result = -1;
    std::thread second([&] { result = core->ChooseLocalFolder(folder); });
    ASSERT_TRUE(WaitFor([&] { return result.load() != -1; }));
    second.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(folder.isEmpty());
}

TEST_F(ChoiceTest, SecondChoiceWhileOneIsOpenAnswers16)
{
    std::atomic<int> second{-1};
    SetFileChooserSeam({[] { return QStringList{"/f"}; },
                        [&] {
                            // While the folder chooser is open, a file choice
                            // is refused at once.
                            std::thread t([&] {
                                QList<QString> files;
                                second = core->ChooseLocalFiles(files);
                            });
                            // Joined on the GUI thread while it is busy in the chooser: the
                            // refusal must be given without that thread, or this would wait for
                            // itself.
                            t.join();
                            return QStringLiteral("/chosen");
                        }});
    QString folder;
    std::atomic<int> first{-1};
    std::thread request([&] { first = core->ChooseLocalFolder(folder); });
    ASSERT_TRUE(WaitFor([&] { return first.load() != -1; }));
    request.join();
    EXPECT_EQ(second.load(), 16);
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(folder, "/chosen");
    // Once it closed, the next choice opens.
    QList<QString> files;
    std::atomic<int> third{-1};
    std::thread again([&] { third = core->ChooseLocalFiles(files); });
    ASSERT_TRUE(WaitFor([&] { return third.load() != -1; }));
    again.join();
    EXPECT_EQ(third.load(), 0);
}

TEST_F(ChoiceTest, DropsSearchFrontFolderParentAndDesktop)
{
    TestDir root;
    const QString front = root.file("work/front");
    QDir().mkpath(front);
    ASSERT_EQ(DesktopFolder(), desktop);
    QDir().mkpath(desktop);
    WriteAll(front + "/here.txt", "1");
    SetMTime(front + "/here.txt", kT);
    WriteAll(root.file("work/up.txt"), "1");
    SetMTime(root.file("work/up.txt"), kT);
    QDir().mkpath(root.file("work/Album"));
    SetMTime(root.file("work/Album"), kT);
    const QString onDesk = desktop + "/dropped.txt";
    WriteAll(onDesk, "1");
    SetMTime(onDesk, kT);
    HalvoCoreSessionPeer::Watch(*core)->SetFrontFinderPath(front);

    const QList<FileAttr> items{{"here.txt", kT + 10},
                                {"up.txt", kT},
                                {"Album", kT},
                                {QFileInfo(onDesk).fileName(), kT},
                                {"nowhere.txt", kT},
                                {"../work/up.txt", kT}};
    QList<QString> files, folders;
    ASSERT_EQ(core->DragLocalFiles(items, files, folders), 0);
    EXPECT_EQ(files, (QList<QString>{front + "/here.txt", root.file("work/up.txt"), onDesk}));
    EXPECT_EQ(folders, QList<QString>{root.file("work/Album")});
    QFile::remove(onDesk);

    QList<QString> paths{root.file("work")};
    int counter = 0;
    EXPECT_EQ(core->GetFileNumber(paths, counter), 0);
    EXPECT_EQ(counter, 2);
}

// The front folder is the FrontFolder key of preferences.ini, read at each
// query: a dropped name is looked up there first; without a usable key
// (missing, empty, relative) on the Desktop.
TEST_F(ChoiceTest, DroppedNamesAreLookedUpInTheFrontFolderOfThePreferences)
{
    TestDir root;
    const QString front = root.file("chosen");
    QDir().mkpath(front);
    QDir().mkpath(desktop);
    // Both files share name and time, so the path returned tells which folder was searched first.
    WriteAll(front + "/report.txt", "in the front folder");
    SetMTime(front + "/report.txt", kT);
    WriteAll(desktop + "/report.txt", "on the desktop");
    SetMTime(desktop + "/report.txt", kT);
    SystemWatch* watch = HalvoCoreSessionPeer::Watch(*core);
    auto dropped = [&] {
        watch->onSystemMousePressed();
        QList<QString> files, folders;
        EXPECT_EQ(core->DragLocalFiles({{"report.txt", kT}}, files, folders), 0);
        return files;
    };
    struct Case {
        const char* name;
        QVariant value;  // invalid: the key is not written
        QString found;
    };
    // The missing case has to come first: later cases write the key and nothing removes it again.
    // The set case ends in a slash, which must not be doubled in the path found.
    const Case cases[] = {
        {"missing", QVariant(), desktop + "/report.txt"},
        {"set", front + "/", front + "/report.txt"},
        {"relative", QString("chosen"), desktop + "/report.txt"},
        {"empty", QString(), desktop + "/report.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A QVariant made from a null QString is still valid, so the empty case does write the
        // key.
        if (c.value.isValid()) {
            PreferencesWrite w;
            w.Set(PrefKey::FrontFolder, c.value);
            ASSERT_TRUE(w.Commit());
        }
        EXPECT_EQ(dropped(), QList<QString>{c.found});
    }
    QSettings ini(PreferencesPath(), QSettings::IniFormat);
    EXPECT_TRUE(ini.contains("FrontFolder"));
    QFile::remove(desktop + "/report.txt");
}

TEST_F(ChoiceTest, FileManagerLocations)
{
    QStringList opened;
    SetRevealLauncher([&](const QString&, const QStringList& args) {
        opened << args;
        return true;
    });
    TestDir downloads;
    HalvoCoreSessionPeer::SetDownloadDir(*core, downloads.path() + "/");
    EXPECT_EQ(core->OpenDownloadDir(), 0);
    ASSERT_EQ(opened.size(), 1);
    // With sub-folders on, the folder opened is alice below the download folder, and the call
    // creates it.
    EXPECT_EQ(opened.last(), downloads.path() + "/alice");
    EXPECT_TRUE(QFileInfo(downloads.path() + "/alice").isDir());
    EXPECT_EQ(core->OpenLogFileLocation(), 0);
    EXPECT_EQ(opened.size(), 2);
    EXPECT_EQ(core->OpenDownloadFileLocation("fl-unknown"), 12);
    HalvoCoreSessionPeer::SetDownloadDir(*core, downloads.path() + "/gone");
    HalvoCoreSessionPeer::SetSubDirs(*core, false);
    // Without sub-folders the download folder itself is meant; it is missing here, and the call
    // answers 12.
    EXPECT_EQ(core->OpenDownloadDir(), 12);
    ASSERT_EQ(core->CloseActiveApp(0), 0);
    // The log location needs an active session: the same call gave 0 before the close.
    EXPECT_EQ(core->OpenLogFileLocation(), 1);
}

}  // namespace
