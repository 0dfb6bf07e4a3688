// velbrook-demo-profile as scripts/run and the whole-system test run it:
// the files it writes are read back with the client's own code.
#include "shell/ServerListFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct ToolRun {
    // Stays -1 when the tool fails to start or to finish in time, so a check for a definite code
    // fails then.
    int exitCode = -1;
    QStringList lines;  // stdout
    QString err;
};

ToolRun Profile(const QStringList& args)
{
    QProcess tool;
    tool.start(QStringLiteral(VELBROOK_DEMO_PROFILE_PROGRAM), args);
    ToolRun r;
    if (!tool.waitForFinished(30000))
        return r;
    r.exitCode = tool.exitCode();
    // The newline ending the output would otherwise add an empty last entry and upset comparisons
    // with the whole list.
    r.lines = QString::fromUtf8(tool.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    r.err = QString::fromUtf8(tool.readAllStandardError());
    return r;
}

// A failed read is recorded without ending the test, so callers assert the size before they index
// the list.
ServerList Servers(const QString& profile)
{
    ServerList list;
    EXPECT_EQ(ReadServerListFile(profile + QStringLiteral("/data/velbrook-client/ServerConfig.xml"), list), 0);
    return list;
}

}  // namespace

TEST(DemoProfile, WritesTheClientsFilesAndPrintsItsEnvironment)
{
    QTemporaryDir dir;
    const QString profile = dir.path() + QStringLiteral("/alice");
    const ToolRun r = Profile({"--profile", profile, "--server", "http://127.0.0.1:8480"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // Compared as a whole, so a missing, extra or reordered line fails. The folders match those
    // ClientHome::Environment() sets, with the profile in place of its temporary home.
    EXPECT_EQ(r.lines, (QStringList{"HOME=" + profile, "XDG_DATA_HOME=" + profile + "/data",
                                    "XDG_CONFIG_HOME=" + profile + "/config",
                                    "XDG_CACHE_HOME=" + profile + "/cache", "XDG_RUNTIME_DIR=" + profile + "/run"}));
    const ServerList servers = Servers(profile);
    ASSERT_EQ(servers.size(), 1);
    EXPECT_EQ(servers[0].url, QStringLiteral("http://127.0.0.1:8480"));
    EXPECT_TRUE(servers[0].isDefault);
    EXPECT_TRUE(QFile::exists(profile + QStringLiteral("/data/velbrook-client/velbrook-client.ini")));
    QSettings prefs(profile + QStringLiteral("/data/velbrook-client/preferences.ini"), QSettings::IniFormat);
    EXPECT_EQ(prefs.value("DownloadDir").toString(), profile + QStringLiteral("/Downloads"));
    EXPECT_TRUE(QFileInfo(profile + QStringLiteral("/Downloads")).isDir());
    // The profile and its runtime folder are the user's alone.
    const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                        QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    // The mask keeps the group and other bits alone: mode 0700 leaves nothing, while 0750 leaves
    // group read and execute and fails.
    for (const QString& folder : {profile, profile + QStringLiteral("/run")})
        EXPECT_FALSE(QFileInfo(folder).permissions() & others) << folder.toStdString();
}

// Three runs build on one profile: the first saves port 1 as the default, the second adds port 2
// and takes the default over, the third repeats the second's server. Two entries must remain, the
// newer first, so the repeat adds no third one.
TEST(DemoProfile, RunAgainTheServerIsTheOnlyDefaultAndOthersStay)
{
    QTemporaryDir dir;
    const QString profile = dir.path() + QStringLiteral("/p");
    ASSERT_EQ(Profile({"--profile", profile, "--server", "http://127.0.0.1:1"}).exitCode, 0);
    const ToolRun again = Profile({"--profile", profile, "--server", "https://localhost:2", "--name", "Second",
                               "--download-dir", dir.path() + QStringLiteral("/elsewhere")});
    ASSERT_EQ(again.exitCode, 0) << again.err.toStdString();
    ASSERT_EQ(Profile({"--profile", profile, "--server", "https://localhost:2", "--name", "Second"}).exitCode, 0);
    const ServerList servers = Servers(profile);
    ASSERT_EQ(servers.size(), 2);
    EXPECT_EQ(servers[0].name, QStringLiteral("Second"));
    EXPECT_EQ(servers[0].url, QStringLiteral("https://localhost:2"));
    EXPECT_TRUE(servers[0].isDefault);
    EXPECT_EQ(servers[1].url, QStringLiteral("http://127.0.0.1:1"));
    EXPECT_FALSE(servers[1].isDefault);
    EXPECT_TRUE(QFileInfo(dir.path() + QStringLiteral("/elsewhere")).isDir());
}

TEST(DemoProfile, RefusesWhatNoPageOriginCouldMatchAndLeavesABrokenListAlone)
{
    QTemporaryDir dir;
    const QString profile = dir.path() + QStringLiteral("/p");
    // A page's origin is scheme, host and optional port and nothing more. In turn these lack the
    // http scheme, use another one, or add a trailing slash, a path, a query or a user name; the
    // last two have no host.
    for (const char* server : {"127.0.0.1:8480", "ftp://127.0.0.1:1", "http://127.0.0.1:8480/",
                               "http://127.0.0.1:8480/app", "http://127.0.0.1:8480?x=1", "http://u@127.0.0.1:1",
                               "http://", ""}) {
        SCOPED_TRACE(server);
        EXPECT_NE(Profile({"--profile", profile, "--server", server}).exitCode, 0);
    }
    // Exit code 2 marks a wrong command line, here a missing --server and an unknown option; the
    // unreadable list below gives 1.
    EXPECT_EQ(Profile({"--profile", profile}).exitCode, 2);
    EXPECT_EQ(Profile({"--profile", profile, "--server", "http://127.0.0.1:1", "--bogus", "x"}).exitCode, 2);
    // Checked before the test writes its own list there: none of the refused runs may have left
    // one.
    EXPECT_FALSE(QFile::exists(profile + QStringLiteral("/data/velbrook-client/ServerConfig.xml")));

    // A list it cannot read is not replaced.
    const QString list = profile + QStringLiteral("/data/velbrook-client/ServerConfig.xml");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(list).path()));
    QFile broken(list);
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    // Neither element is closed, so this is not well-formed XML.
    broken.write("<ServerList><Server>");
    broken.close();
    const ToolRun r = Profile({"--profile", profile, "--server", "http://127.0.0.1:1"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains(QStringLiteral("left as it is"))) << r.err.toStdString();
    QFile again(list);
    ASSERT_TRUE(again.open(QIODevice::ReadOnly));
    EXPECT_EQ(again.readAll(), QByteArray("<ServerList><Server>"));
}
