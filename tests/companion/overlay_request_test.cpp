/*
 * Checks how request payloads are parsed and which emblem belongs to a type. A table of payloads
 * goes through ParseOverlayRequest for its answer alone, 0 or -2; one more payload then checks the
 * fields it fills in.
 */
#include "OverlayRequest.h"

#include <gtest/gtest.h>

using namespace companion;
using namespace vbplatform;

// Type and path are judged together: a blank path is refused with types 16 and 80 but accepted
// with 1 and 256.
TEST(OverlayRequest, AnswersTable)
{
    struct Case {
        const char* payload;
        int answer;
    } cases[] = {
        {R"({"msgID":0,"path":"/g/a.txt","type":16})", 0},
        {R"({"msgID":4294967295,"path":"/g","type":1})", 0},
        {R"({"msgID":3,"path":"/g","type":3})", 0},
        {R"({"msgID":3,"path":"/g/x","type":48})", 0},
        {R"({"msgID":3,"path":"/g/x","type":80})", 0},
        {R"({"msgID":3,"path":"/g/x","type":112})", 0},
        {R"({"msgID":7,"path":"  ","type":256})", 0},
        {R"({"msgID":7,"path":"  ","type":1})", 0},  // blank only matters for icons
        {R"({"type":16,"path":"/g/a","msgID":1})", 0},  // any key order is read
        {R"({"msgID":1,"path":"  ","type":16})", -2},
        {R"({"msgID":1,"path":"","type":80})", -2},
        {R"({"msgID":1,"path":"/g","type":2})", -2},
        {R"({"msgID":1,"path":"/g","type":16.5})", -2},
        {R"({"msgID":1,"path":"/g","type":"16"})", -2},
        {R"({"msgID":1,"path":5,"type":16})", -2},
        {R"({"path":"/g","type":16})", -2},
        {R"({"msgID":-1,"path":"/g","type":16}x)", -2},
        {R"({"msgID":1,"path":"/g","type":16)", -2},
        {R"([1,2])", -2},
        {"", -2},
        {"not json", -2},
    };
    for (const Case& c : cases) {
        // A new object for each case, so no field carries over from the one before.
        OverlayRequest r;
        EXPECT_EQ(ParseOverlayRequest(c.payload, r), c.answer) << c.payload;
    }
    OverlayRequest r;
    ASSERT_EQ(ParseOverlayRequest(R"({"msgID":9,"path":"/g/\u00e9 \"q\"","type":80})", r), 0);
    EXPECT_EQ(r.msgId, 9);
    EXPECT_EQ(r.type, 80);
    EXPECT_EQ(r.path, "/g/\xc3\xa9 \"q\"");
}

// Types without an icon give an empty name.
TEST(OverlayRequest, EmblemsOnlyForIconTypes)
{
    EXPECT_EQ(EmblemForType(kOverlayWaiting), "emblem-important");
    EXPECT_EQ(EmblemForType(kOverlaySending), "emblem-synchronizing");
    EXPECT_EQ(EmblemForType(kOverlaySuccess), "emblem-default");
    EXPECT_EQ(EmblemForType(kOverlayStop), "emblem-unreadable");
    EXPECT_EQ(EmblemForType(kOverlayRegister), "");
    EXPECT_EQ(EmblemForType(kOverlayQuit), "");
}
