// What a drop hands to the page: the item's kind and path, and a script
// whose two arguments are exact string literals.
#include "qt_gtest_print.h"
#include "shell/DropScript.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

TEST(DropScript, KindAndPath)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(QDir().mkpath(tmp.path() + "/abc"));
    const struct {
        QUrl url;
        QString kind;
        QString path;
    } cases[] = {
        // A folder's URL without "/" keeps its last letter.
        {QUrl::fromLocalFile(tmp.path() + "/abc"), "folder", tmp.path() + "/abc"},
        {QUrl::fromLocalFile(tmp.path() + "/abc/"), "folder", tmp.path() + "/abc"},
        {QUrl::fromLocalFile(tmp.path() + "/missing.txt"), "file", tmp.path() + "/missing.txt"},
        {QUrl::fromLocalFile("/"), "folder", "/"},
        {QUrl("https://127.0.0.1/x"), "file", ""},
    };
    for (const auto& c : cases) {
        const DroppedItem item = DroppedItemOf(c.url);
        EXPECT_EQ(item.kind, c.kind) << c.url.toString().toStdString();
        EXPECT_EQ(item.path, c.path) << c.url.toString().toStdString();
    }
}

TEST(DropScript, ArgumentsAreExactLiterals)
{
    const QString names[] = {"plain", "it's", "a\"b", "back\\slash", "new\nline", "tab\t",
                             "Grüße ✓", QString("sep") + QChar(0x2028) + QChar(0x2029),
                             QString("ctl") + QChar(1) + QChar(0x1f), "</script>"};
    for (const QString& n : names) {
        const QString script = DropScript({"file", "/x/" + n});
        ASSERT_TRUE(script.startsWith("HalvoDrage(") && script.endsWith(")")) << script.toStdString();
        EXPECT_FALSE(script.contains(QChar(0x2028)) || script.contains(QChar(0x2029)) || script.contains('\n'));
        // The argument list is a JSON array's inside: read back exactly.
        const QString args = script.mid(11, script.size() - 12);
        const QJsonArray a = QJsonDocument::fromJson(("[" + args + "]").toUtf8()).array();
        ASSERT_EQ(a.size(), 2) << script.toStdString();
        EXPECT_EQ(a.at(0).toString(), QStringLiteral("file"));
        EXPECT_EQ(a.at(1).toString(), "/x/" + n);
    }
}
