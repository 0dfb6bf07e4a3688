/*
 * Pins down how the server list is read from and written to XML. The tests work on a file in a
 * temporary folder and compare lists through ServerMarks, which gives one "name|url|0 or 1" part
 * per server. Reading is checked by return code as well: 0 for a list that was read, -1 for a
 * missing file, -2 for text that is not well-formed XML.
 */
#include "shell_fixture.h"
#include "shell/ServerListFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Puts the given elements into a declaration and a ServerList root, so a case spells out just its
// servers; an empty string gives a valid file without any.
QByteArray Wrap(const char* servers)
{
    return QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ServerList>") + servers
           + "</ServerList>\n";
}

class ServerListFileTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // Built from dir, so it has to be declared after it: members are initialised in order of
    // declaration.
    QString path = dir.path() + QStringLiteral("/ServerConfig.xml");
    void Write(const QByteArray& bytes)
    {
        // Opening for writing empties the file, so a case keeps nothing of the one before; leaving
        // the function closes it, which puts the bytes on disk for the reader.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
};

} // namespace

TEST_F(ServerListFileTest, ReadingTable)
{
    // Name and Default carry over from one Server to the next until they are given again, and a
    // URL is what makes an entry. With names (none), B, (none) the third server is therefore also
    // called B, while a Server without a URL adds nothing.
    const struct {
        const char* what;
        QByteArray xml;
        int result;
        const char* entries;
    } cases[] = {
        {"two servers, second default",
         Wrap("<Server><Default>false</Default><Name>A</Name><URL>https://a</URL></Server>"
              "<Server><Default>true</Default><Name>B</Name><URL>https://b</URL></Server>"),
         0, "A|https://a|0; B|https://b|1"},
        {"no Default before any Default: not default",
         Wrap("<Server><Name>A</Name><URL>https://a</URL></Server>"
              "<Server><Default>true</Default><Name>B</Name><URL>https://b</URL></Server>"),
         0, "A|https://a|0; B|https://b|1"},
        {"no Default after a default one: default as well",
         Wrap("<Server><Default>true</Default><Name>A</Name><URL>https://a</URL></Server>"
              "<Server><Name>B</Name><URL>https://b</URL></Server>"),
         0, "A|https://a|1; B|https://b|1"},
        {"no Name: the previous name, empty for the first",
         Wrap("<Server><Default>false</Default><URL>https://a</URL></Server>"
              "<Server><Default>false</Default><Name>B</Name><URL>https://b</URL></Server>"
              "<Server><Default>false</Default><URL>https://c</URL></Server>"),
         0, "|https://a|0; B|https://b|0; B|https://c|0"},
        {"no URL: no entry",
         Wrap("<Server><Default>true</Default><Name>A</Name></Server>"
              "<Server><Default>false</Default><Name>B</Name><URL>https://b</URL></Server>"),
         0, "B|https://b|0"},
        {"TRUE and \" true \" are not default",
         Wrap("<Server><Default>TRUE</Default><Name>A</Name><URL>https://a</URL></Server>"
              "<Server><Default> true </Default><Name>B</Name><URL>https://b</URL></Server>"),
         0, "A|https://a|0; B|https://b|0"},
        {"other elements only add what URL elements give",
         Wrap("<Note>x</Note><Server><Port>1</Port><Name>A</Name><URL>https://a</URL></Server>"),
         0, "A|https://a|0"},
        {"empty list", Wrap(""), 0, ""},
        {"not well-formed", QByteArray("<ServerList><Server>"), -2, ""},
        {"not XML at all", QByteArray("garbage"), -2, ""},
    };
    for (const auto& c : cases) {
        Write(c.xml);
        // A new list per case, so that the failing cases show that nothing was added.
        ServerList list;
        EXPECT_EQ(ReadServerListFile(path, list), c.result) << c.what;
        EXPECT_EQ(ServerMarks(list), QString::fromLatin1(c.entries)) << c.what;
    }
}

TEST_F(ServerListFileTest, MissingFileLeavesTheListAlone)
{
    // Starts with an entry, since an empty list could not show whether a failed read had cleared
    // it.
    ServerList list{{"Kept", "https://kept", false}};
    EXPECT_EQ(ReadServerListFile(path, list), -1);
    EXPECT_EQ(ServerMarks(list), QStringLiteral("Kept|https://kept|0"));
}

TEST_F(ServerListFileTest, WrittenListReadsBackTheSame)
{
    // Each entry has a purpose: markup characters and quotes need escaping, and "Büro" needs the
    // right encoding. The empty name follows a named default server, so the writer must still put
    // out its Name and Default, or the reader would carry over the previous name and "true".
    const ServerList written{{"Office", "https://alpha", false},
                             {"Home <&> \"x\"", "http://beta:8080/p?a=1&b=2", true},
                             {"", "https://empty-name", false},
                             {"Büro", "https://gamma", false}};
    ASSERT_TRUE(WriteServerListFile(path, written));
    ServerList read;
    ASSERT_EQ(ReadServerListFile(path, read), 0);
    EXPECT_EQ(ServerMarks(read), ServerMarks(written));
}

// One element per line, four spaces of indentation per level.
TEST_F(ServerListFileTest, FileLayout)
{
    ASSERT_TRUE(WriteServerListFile(path, {{"A", "https://a", false}, {"B", "https://b", true}}));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Compared byte for byte, with the order Default, Name, URL and the final line break.
    EXPECT_EQ(f.readAll(), QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                      "<ServerList>\n"
                                      "    <Server>\n"
                                      "        <Default>false</Default>\n"
                                      "        <Name>A</Name>\n"
                                      "        <URL>https://a</URL>\n"
                                      "    </Server>\n"
                                      "    <Server>\n"
                                      "        <Default>true</Default>\n"
                                      "        <Name>B</Name>\n"
                                      "        <URL>https://b</URL>\n"
                                      "    </Server>\n"
                                      "</ServerList>\n"));
}

// A shorter list replaces a longer one whole, and no temporary file stays.
TEST_F(ServerListFileTest, RewriteReplacesTheWholeFile)
{
    ASSERT_TRUE(WriteServerListFile(path, {{"A", "https://a", true}, {"B", "https://b", false}}));
    // Left-over bytes of the longer first list would follow the new closing tag and make the read
    // below fail.
    ASSERT_TRUE(WriteServerListFile(path, {{"C", "https://c", false}}));
    ServerList read;
    ASSERT_EQ(ReadServerListFile(path, read), 0);
    EXPECT_EQ(ServerMarks(read), QStringLiteral("C|https://c|0"));
    // Hidden files are listed too, so a left-over file with a leading dot would also be noticed.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("ServerConfig.xml")});
}
