// The installed client program as the desktop starts it: the program that
// VELBROOK_INSTALLED_CLIENT names (an installed tree, never the build's),
// under this test's X display, against the build's development server, as a
// user of its own. scripts/test-install installs the build and runs this.
#include "../httpd/api_test_support.h"
#include "client_process.h"
#include "qt_gtest_print.h"
#include "screenshot.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

QString InstalledProgram()
{
    return qEnvironmentVariable("VELBROOK_INSTALLED_CLIENT");
}

// The development server program of the build, with one user, serving the
// REST API and its web page over plain HTTP on an ephemeral port.
struct DevServerProcess {
    QTemporaryDir dir;
    QProcess process;
    ProgramOutput output{process, {}, {}};
    int port = 0;

    QString Store() const { return dir.path() + QStringLiteral("/store"); }
    QString Url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port); }
    bool Start()
    {
        const QString users = dir.path() + QStringLiteral("/users.conf");
        QFile f(users);
        if (!QDir().mkpath(Store()) || !f.open(QIODevice::WriteOnly))
            return false;
        f.write("[users]\nu1 alice tok-1\n");
        f.close();
        process.start(QStringLiteral(VELBROOK_DEVSERVER_PROGRAM),
                      {QStringLiteral("--store"), Store(), QStringLiteral("--port"), QStringLiteral("0"),
                       QStringLiteral("--users"), users, QStringLiteral("--verbose")});
        if (!process.waitForStarted(120000))
            return false;
        // "port N" on a line of its own once it listens.
        const QRegularExpression portLine(QStringLiteral("(?:^|\n)port (\\d+)\n"));
        QRegularExpressionMatch m;
        const bool listens = QTest::qWaitFor(
            [&] {
                output.Read();
                m = portLine.match(QString::fromUtf8(output.out));
                return m.hasMatch() || process.state() == QProcess::NotRunning;
            },
            120000);
        port = listens && m.hasMatch() ? m.captured(1).toInt() : 0;
        return port > 0;
    }
    ~DevServerProcess()
    {
        if (process.state() != QProcess::NotRunning)
            TerminateAndWait(process);
    }
};

// Whether anything but the bare black screen of the display shows (the
// display has no window manager and no background).
bool ScreenShowsAWindow()
{
    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    for (int y = 0; y < screen.height(); y += 8) {
        for (int x = 0; x < screen.width(); x += 8) {
            if (screen.pixel(x, y) != qRgb(0, 0, 0))
                return true;
        }
    }
    return false;
}

// The files a running process has mapped whose name ends with suffix.
QStringList MappedFiles(qint64 pid, const QString& suffix)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    QStringList files;
    if (!maps.open(QIODevice::ReadOnly))
        return files;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const int slash = line.indexOf('/');
        const QString path = slash < 0 ? QString() : QString::fromUtf8(line.mid(slash));
        if (path.endsWith(suffix) && !files.contains(path))
            files << path;
    }
    return files;
}

// How many running processes run the program at this (canonical) path.
int RunningCopies(const QString& program)
{
    int n = 0;
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        if (pid.toInt() > 0 && QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid)) == program)
            ++n;
    }
    return n;
}

// A desktop that knows the installed entry, as the package's triggers leave
// it: the entry in an applications folder with its MIME cache
// (update-desktop-database), the installed programs on the PATH.
struct Desktop {
    QTemporaryDir dir;
    bool Install(const QString& program)
    {
        const QString apps = dir.path() + QStringLiteral("/share/applications");
        const QString entry = QFileInfo(program).path() + QStringLiteral("/../share/applications/velbrook-client.desktop");
        return QDir().mkpath(apps) && QFile::copy(entry, apps + QStringLiteral("/velbrook-client.desktop"))
               && QProcess::execute(QStringLiteral("update-desktop-database"), {apps}) == 0;
    }
    void Apply(QProcessEnvironment& env, const QString& program) const
    {
        env.insert(QStringLiteral("XDG_DATA_DIRS"), dir.path() + QStringLiteral("/share"));
        env.insert(QStringLiteral("PATH"), QFileInfo(program).path() + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
    }
};

class InstalledClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        program = InstalledProgram();
        ASSERT_FALSE(program.isEmpty()) << "VELBROOK_INSTALLED_CLIENT names no program";
        ASSERT_TRUE(QFileInfo(program).isExecutable()) << program.toStdString();
        program = QFileInfo(program).canonicalFilePath();
        ASSERT_FALSE(program.startsWith(QStringLiteral(VELBROOK_BUILD_DIR "/"))) << program.toStdString();
        ASSERT_TRUE(home.home.isValid());
        // The usual umask, which the programs started here inherit: what
        // the client makes private it makes so on purpose.
        ::umask(022);
        ASSERT_GT(home.apiPort, 8887);
        ASSERT_TRUE(server.Start()) << server.output.err.toStdString();
    }

    QProcessEnvironment Environment() const
    {
        QProcessEnvironment env = home.Environment();
        env.insert(QStringLiteral("HALVOKIT_STORE"), server.Store());
        QDir().mkpath(ProgramTempDir());
        env.insert(QStringLiteral("TMPDIR"), ProgramTempDir());
        return env;
    }

    // Starts the installed program as this test's user, with args.
    // page: query items for the login page (VELBROOK_PAGE_QUERY).
    bool Launch(QProcess& process, const QStringList& args, const QString& page = QString()) const
    {
        QProcessEnvironment env = Environment();
        if (!page.isEmpty())
            env.insert(QStringLiteral("VELBROOK_PAGE_QUERY"), page);
        process.setProcessEnvironment(env);
        process.start(program, args);
        return process.waitForStarted(120000);
    }

    // Quits the client as the system asks a program to quit; it leaves once.
    void Quit(QProcess& client, ProgramOutput& output)
    {
        ASSERT_TRUE(TerminateAndWait(client));
        output.Read();
        EXPECT_EQ(client.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(client.exitCode(), 0);
        EXPECT_EQ(output.out.count("handle_exit_application"), 1) << output.out.toStdString();
    }

    // After a run with a session, under the usual umask: the data folder
    // and everything in it private to the user (folders 0700, files
    // 0600); the user's temporary folder gone with the session, and
    // nothing left in the temporary folder.
    void ExpectPrivateData() const
    {
        EXPECT_EQ(ModeOf(home.AppData()), 0700u);
        QDirIterator it(home.AppData(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        int files = 0;
        while (it.hasNext()) {
            const QString path = it.next();
            const QFileInfo info(path);
            if (info.isSymLink())
                continue;
            EXPECT_EQ(ModeOf(path), info.isDir() ? 0700u : 0600u) << path.toStdString();
            files += info.isFile() ? 1 : 0;
        }
        // The settings, the saved servers, the key and certificate, the
        // trace log and the user's databases at least.
        EXPECT_GE(files, 8);
        for (const char* name : {"/localhost.crt", "/localhost.key", "/ServerConfig.xml", "/u1/data/4/task_record.db"})
            EXPECT_TRUE(QFileInfo(home.AppData() + QLatin1String(name)).isFile()) << name;
        EXPECT_FALSE(QFileInfo::exists(home.home.path() + QStringLiteral("/cache/velbrook-client/temp")));
        EXPECT_EQ(QDir(ProgramTempDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                  QStringList());
    }
    static unsigned ModeOf(const QString& path)
    {
        struct stat st {};
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    // The program's own temporary folder ($TMPDIR).
    QString ProgramTempDir() const { return home.home.path() + QStringLiteral("/tmp"); }

    QString program;
    ClientHome home;
    DevServerProcess server;
};

TEST_F(InstalledClient, ShowsLoginWindowTakesALaunchUrlAndQuitsOnSigterm)
{
    // A saved server but no default: the login window waits for the user.
    ASSERT_TRUE(home.SaveServers({{QStringLiteral("Dev"), server.Url(), false}}));
    QProcess client;
    ASSERT_TRUE(Launch(client, {}));
    ProgramOutput output{client, {}, {}};
    ASSERT_TRUE(output.WaitForErr("StartHttpdServer 0", 120000)) << output.err.toStdString();
    ASSERT_TRUE(QTest::qWaitFor(ScreenShowsAWindow, 120000));
    QTest::qWait(500);
    EXPECT_TRUE(SaveScreenImage(QStringLiteral("installed-client-login")));

    // Our libraries come from the installed tree beside the program.
    const QString libDir =
        QFileInfo(QFileInfo(program).path() + QStringLiteral("/../" VELBROOK_PRIVATE_LIBDIR)).canonicalFilePath();
    for (const QString& lib : {QStringLiteral("/libkarst.so"), QStringLiteral("/libhalvokit.so")})
        EXPECT_EQ(MappedFiles(client.processId(), lib), QStringList{libDir + lib});

    // The saved server's page activates a session on the development server.
    ApiClient page(home.apiPort, home.CertificateFile());
    page.origin = server.Url().toStdString();
    const QJsonObject body{{"protocol", "http"},
                           {"domain", "127.0.0.1"},
                           {"port", server.port},
                           {"token", "tok-1"},
                           {"isForce", 0}};
    const QJsonObject answer = page.Post(Api("active"), Json(body)).json();
    EXPECT_EQ(answer.value("error").toInt(-1), 0) << Json(answer);

    // The program started with a velbrook: URL, as the entry's Exec line
    // (velbrook-client %u) starts it, while the client runs: the new process
    // hands the URL over and ends, the running one gets it as its open-file
    // event and goes to browser mode.
    QProcess second;
    ASSERT_TRUE(Launch(second, {QStringLiteral("velbrook://open?from=browser")}));
    ProgramOutput secondOutput{second, {}, {}};
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.state() == QProcess::NotRunning; }, 120000));
    secondOutput.Read();
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_FALSE(secondOutput.err.contains("StartHttpdServer")) << secondOutput.err.toStdString();
    EXPECT_TRUE(output.WaitForErr("FileOpen \"velbrook\"", 120000)) << output.err.toStdString();
    EXPECT_TRUE(QTest::qWaitFor([] { return !ScreenShowsAWindow(); }, 120000));
    EXPECT_TRUE(SaveScreenImage(QStringLiteral("installed-client-browser-mode")));

    // The same through the desktop: GIO finds the scheme's handler in the
    // installed entry and runs its Exec line with the URL.
    Desktop desktop;
    ASSERT_TRUE(desktop.Install(program));
    QProcessEnvironment env = Environment();
    desktop.Apply(env, program);
    QProcess gio;
    // The launched program inherits these and outlives gio: a file, as a
    // desktop's log would be, not a pipe that closes under it.
    const QString launchLog = desktop.dir.path() + QStringLiteral("/launch.log");
    gio.setProcessChannelMode(QProcess::MergedChannels);
    gio.setStandardOutputFile(launchLog);
    gio.setProcessEnvironment(env);
    gio.start(QStringLiteral("gio"), {QStringLiteral("open"), QStringLiteral("velbrook://open?from=desktop")});
    ASSERT_TRUE(gio.waitForFinished(120000));
    auto launched = [&] {
        QFile f(launchLog);
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
    };
    EXPECT_EQ(gio.exitCode(), 0) << launched();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            output.Read();
            return output.err.count("FileOpen \"velbrook\"") == 2;
        },
        120000))
        << output.err.toStdString() << "\nlaunched: " << launched();
    // The launched process handed the URL over and ended.
    EXPECT_TRUE(QTest::qWaitFor([&] { return RunningCopies(program) == 1; }, 120000)) << launched();

    Quit(client, output);
    // The session was closed before the exit ended.
    EXPECT_TRUE(output.err.contains("CloseActiveApp 19 0")) << output.err.toStdString();
    ExpectPrivateData();
}

TEST_F(InstalledClient, LoadsTheDevelopmentServersPage)
{
    ASSERT_TRUE(home.SaveServers({{QStringLiteral("Dev"), server.Url(), true}}));
    QProcess client;
    // The page is told this client's local API port (it assumes 9887).
    ASSERT_TRUE(Launch(client, {}, QStringLiteral("apiPort=%1").arg(home.apiPort)));
    ProgramOutput output{client, {}, {}};
    ASSERT_TRUE(output.WaitForOut("Slot_LoadUrlFinish 1", 120000)) << output.err.toStdString();
    EXPECT_TRUE(server.output.WaitForErr("GET /app/login?uuid=", 120000)) << server.output.err.toStdString();
    // (the page's script and first calls to the local API come right after)
    QTest::qWait(1500);
    EXPECT_TRUE(SaveScreenImage(QStringLiteral("installed-client-devserver-page")));
    Quit(client, output);
}

}  // namespace
