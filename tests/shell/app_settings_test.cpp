/*
 * Checks the settings INI and the server list file, both through a started shell and through the
 * read and write functions called directly. Where start-up must find a file, the test writes it
 * before StartShell, then compares what the shell reports with what is on disk.
 */
#include "shell_fixture.h"

#include "shell/AppSettingsFile.h"
#include "shell/ServerListFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <unistd.h>

// On a fresh account neither the data folder nor its parents exist: the
// start-up makes them and writes the INI; the first saved server is kept.
TEST_F(ShellTest, FirstStartWithoutFoldersWritesTheIniAndKeepsServers)
{
    ASSERT_FALSE(QFileInfo::exists(QFileInfo(DataFolder()).path()));
    StartShell();
    EXPECT_TRUE(mw->servers().isEmpty());
    EXPECT_EQ(mw->language(), 0);
    EXPECT_TRUE(mw->autoStart());
    EXPECT_TRUE(mw->miniTray());

    const QString ini = DataFolder() + QStringLiteral("/shell_test.ini");
    ASSERT_EQ(AppSettingsPath(), ini);
    ASSERT_TRUE(QFileInfo::exists(ini));
    // Read with plain QSettings: ReadAppSettings fills in the same values as defaults, so it would
    // hide a key that was never written.
    QSettings written(ini, QSettings::IniFormat);
    EXPECT_EQ(written.value(QStringLiteral("Language")).toString(), QStringLiteral("0"));
    EXPECT_EQ(written.value(QStringLiteral("AutoStart")).toString(), QStringLiteral("true"));
    EXPECT_EQ(written.value(QStringLiteral("MiniTray")).toString(), QStringLiteral("true"));
    // QSettings maps the [General] section to keys without a group, so an empty list means that no
    // other section was written.
    EXPECT_EQ(written.childGroups(), QStringList());

    mw->servers().append({QStringLiteral("A"), QStringLiteral("https://a"), true});
    mw->handle_saveServerXML();
    EXPECT_TRUE(QFileInfo::exists(DataFolder() + QStringLiteral("/ServerConfig.xml")));
}

// AutoStart and MiniTray are read and written back unchanged; Language is
// always stored as 0.
TEST_F(ShellTest, IniValuesAreKeptAndLanguageBecomesEnglish)
{
    ASSERT_TRUE(QDir().mkpath(DataFolder()));
    {
        QFile f(DataFolder() + QStringLiteral("/shell_test.ini"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The values differ from the defaults, so an ignored file would show up as autoStart and
        // miniTray still true.
        f.write("[General]\nLanguage=1\nAutoStart=false\nMiniTray=false\n");
    }
    StartShell();
    EXPECT_FALSE(mw->autoStart());
    EXPECT_FALSE(mw->miniTray());
    const AppSettings s = ReadAppSettings(AppSettingsPath());
    EXPECT_EQ(s.language, 0);
    EXPECT_FALSE(s.autoStart);
    EXPECT_FALSE(s.miniTray);
}

// A file that is absent and one that cannot be parsed must both read as language 0 with both
// switches on.
TEST_F(ShellTest, MissingOrGarbledIniGivesDefaults)
{
    QTemporaryDir dir;
    const AppSettings missing = ReadAppSettings(dir.path() + QStringLiteral("/none.ini"));
    EXPECT_EQ(missing.language, 0);
    EXPECT_TRUE(missing.autoStart);
    EXPECT_TRUE(missing.miniTray);

    QFile f(dir.path() + QStringLiteral("/bad.ini"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("\x01\x02 not an ini = = [\n");
    f.close();
    const AppSettings bad = ReadAppSettings(f.fileName());
    EXPECT_EQ(bad.language, 0);
    EXPECT_TRUE(bad.autoStart);
    EXPECT_TRUE(bad.miniTray);
}

// Both files are replaced by a rename of a completed new file, never
// rewritten in place: a second name of the old file keeps the old bytes.
TEST_F(ShellTest, SettingsFilesAreReplacedWhole)
{
    StartShell();
    const QString ini = AppSettingsPath();
    const QString servers = ServerListPath();
    // Saves the still empty list so that the server file exists; link fails on a missing path.
    mw->handle_saveServerXML();
    for (const QString& path : {ini, servers}) {
        ASSERT_TRUE(QFileInfo::exists(path)) << path.toStdString();
        const QString oldName = path + QStringLiteral(".old");
        // A hard link shares the file's inode, unlike a copy, so a write in place would show under
        // the .old name too.
        ASSERT_EQ(::link(QFile::encodeName(path).constData(), QFile::encodeName(oldName).constData()), 0);
    }
    QFile oldIni(ini + QStringLiteral(".old"));
    ASSERT_TRUE(oldIni.open(QIODevice::ReadOnly));
    const QByteArray iniBefore = oldIni.readAll();
    oldIni.close();

    AppSettings changed;
    changed.autoStart = false;
    ASSERT_TRUE(WriteAppSettings(ini, changed));
    mw->servers().append({QStringLiteral("A"), QStringLiteral("https://a"), false});
    mw->handle_saveServerXML();

    // Opened anew so that the second read starts at the first byte again.
    ASSERT_TRUE(oldIni.open(QIODevice::ReadOnly));
    EXPECT_EQ(oldIni.readAll(), iniBefore);
    EXPECT_FALSE(ReadAppSettings(ini).autoStart);
    ServerList before;
    // The linked list still holds 0 entries while the file under the real name holds 1.
    ASSERT_EQ(ReadServerListFile(servers + QStringLiteral(".old"), before), 0);
    EXPECT_TRUE(before.isEmpty());
    ServerList after;
    ASSERT_EQ(ReadServerListFile(servers, after), 0);
    EXPECT_EQ(after.size(), 1);
}
