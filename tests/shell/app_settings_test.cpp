#include "shell_fixture.h"

#include "shell/AppSettingsFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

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
    QSettings written(ini, QSettings::IniFormat);
    EXPECT_EQ(written.value(QStringLiteral("Language")).toString(), QStringLiteral("0"));
    EXPECT_EQ(written.value(QStringLiteral("AutoStart")).toString(), QStringLiteral("true"));
    EXPECT_EQ(written.value(QStringLiteral("MiniTray")).toString(), QStringLiteral("true"));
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
