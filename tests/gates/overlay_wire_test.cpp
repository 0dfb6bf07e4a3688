/*
 * Checks both sides of the overlay's wire format without starting a companion. Requests are
 * compared byte for byte, so key order, spacing and escaping all count, while a reply is checked
 * as the int it parses to.
 */
#include "OverlayWire.h"

#include <gtest/gtest.h>

#include <climits>

TEST(OverlayWire, RequestBytesTable)
{
    struct Case {
        quint32 msgId;
        QString path;
        quint32 type;
        QByteArray bytes;
    } cases[] = {
        {0, QStringLiteral("/Users/a/gate"), 1, R"({"msgID":0,"path":"/Users/a/gate","type":1})"},
        {1, QStringLiteral("/Users/a/gate/f.txt"), 16, R"({"msgID":1,"path":"/Users/a/gate/f.txt","type":16})"},
        {7, QStringLiteral("  "), 256, R"({"msgID":7,"path":"  ","type":256})"},
        {4294967295u, QStringLiteral("/g"), 112, R"({"msgID":4294967295,"path":"/g","type":112})"},
        {2, QStringLiteral("/g/\"q\" \\ a/b"), 80, R"({"msgID":2,"path":"/g/\"q\" \\ a/b","type":80})"},
        {3, QStringLiteral("/g/l\n\t\r\b\f") + QChar(1), 48, R"({"msgID":3,"path":"/g/l\n\t\r\b\f\u0001","type":48})"},
        {4, QStringLiteral("/g/caf\u00e9 \u65e5"), 3, "{\"msgID\":4,\"path\":\"/g/caf\xc3\xa9 \xe6\x97\xa5\",\"type\":3}"},
        {5, QStringLiteral("/g/d") + QChar(0x7f), 2, R"({"msgID":5,"path":"/g/d\u007f","type":2})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OverlayRequestJson(c.msgId, c.path, c.type), c.bytes) << c.bytes.constData();
}

TEST(OverlayWire, ReplyNumberReadsLikeAtoi)
{
    struct Case {
        const char* bytes;
        // Text without digits gives 0, and a number out of range is clamped: 99999999999999 reads
        // as INT_MAX.
        int value;
    } cases[] = {
        {"0", 0}, {"-2", -2}, {"5", 5}, {"  12abc", 12}, {"+7", 7}, {"abc", 0}, {"", 0}, {"-", 0},
        {"99999999999999", INT_MAX}, {"-99999999999999", INT_MIN}, {"2147483647", INT_MAX}, {"-2147483648", INT_MIN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseReplyNumber(c.bytes), c.value) << c.bytes;
}
