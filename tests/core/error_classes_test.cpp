/*
 * Pins down how a numeric transfer error maps to a class and whether it is retried. One table
 * drives three functions: the class lookup, the retry test and the combined classification, which
 * also takes the number of retries so far. The two code sets, A and B, are checked side by side
 * for each row. Codes that are retried without being counted, and the words used in the log, have
 * their own test.
 */
#include "core/base/error_classes.h"

#include <gtest/gtest.h>

namespace {

// Every boundary of every class, and each side of each retried run.
TEST(ErrorClasses, ClassificationTable)
{
    using C = ErrorClass;
    // One row gives the expected class of a code and its retry answer under each set. In this
    // table the sets disagree only at -483, which set A retries and set B does not. The rows on
    // both sides of a range fix its ends: -501 and -395 are None, while -500 and -396 are Q5wr.
    struct Case {
        int code;
        C cls;
        bool retriedA;  // upload stop events
        bool retriedB;  // download stop events, refused starts
    } cases[] = {
        {-501, C::None, false, false},
        {-500, C::Q5wr, true, true},
        {-499, C::Q5wr, true, true},
        {-498, C::Q5wr, true, true},
        {-497, C::Q5wr, true, true},
        {-496, C::Q5wr, false, false},
        {-495, C::Q5wr, true, true},
        {-494, C::Q5wr, true, true},
        {-493, C::Q5wr, false, false},
        {-492, C::Q5wr, true, true},
        {-484, C::Q5wr, true, true},
        {-483, C::Q5wr, true, false},
        {-482, C::Q5wr, true, true},
        {-477, C::Q5wr, true, true},
        {-476, C::Q5wr, false, false},
        {-401, C::Q5wr, false, false},
        {-400, C::Q5wr, true, true},
        {-399, C::Q5wr, false, false},
        {-398, C::Q5wr, true, true},
        {-397, C::Q5wr, true, true},
        {-396, C::Q5wr, true, true},
        {-395, C::None, false, false},
        {0, C::None, false, false},
        {1, C::Library, true, true},
        {2, C::Library, true, true},
        {3, C::Library, false, false},
        {4, C::Library, true, true},
        {5, C::Library, true, true},
        {6, C::Library, true, true},
        {7, C::Library, true, true},
        {8, C::Library, false, false},
        {9, C::Library, true, true},
        {10, C::Library, true, true},
        {11, C::Library, true, true},
        {12, C::Library, false, false},
        {13, C::Library, false, false},
        {14, C::Library, true, true},
        {15, C::Library, false, false},
        {17, C::Library, true, true},
        {19, C::Library, false, false},
        {21, C::Library, false, false},
        {22, C::Library, true, true},
        {23, C::Library, false, false},
        {24, C::Library, false, false},
        {25, C::Library, true, true},
        {26, C::None, false, false},
        {100, C::None, false, false},
        {101, C::Core, false, false},
        {102, C::Core, true, true},
        {103, C::Core, false, false},
        {104, C::Core, false, false},
        {105, C::Core, true, true},
        {106, C::Core, true, true},
        {107, C::Core, true, true},
        {108, C::Core, true, true},
        {109, C::Core, false, false},
        {110, C::Core, true, true},
        {111, C::Core, false, false},
        {119, C::Core, false, false},
        {120, C::None, false, false},
        {1000, C::None, false, false},
        {1001, C::Libcurl, true, true},
        {1027, C::Libcurl, true, true},
        {1028, C::Libcurl, false, false},
        {1029, C::Libcurl, true, true},
        {1092, C::Libcurl, true, true},
        {1093, C::None, false, false},
        {1100, C::None, false, false},
        {1101, C::Server, false, false},
        {1119, C::Server, false, false},
        {1120, C::Server, true, true},
        {1121, C::Server, false, false},
        {1146, C::Server, false, false},
        {1147, C::Server, true, true},
        {1148, C::Server, true, true},
        {1149, C::Server, false, false},
        {1150, C::Server, true, true},
        {1158, C::Server, true, true},
        {1159, C::Server, false, false},
        {1162, C::Server, false, false},
        {1163, C::Server, true, true},
        {1164, C::Server, false, false},
        {1165, C::Server, true, true},
        {1170, C::Server, true, true},
        {1171, C::Server, false, false},
        {1195, C::Server, false, false},
        {1196, C::Server, true, true},
        {1197, C::Server, false, false},
        {1199, C::Server, true, true},
        {1245, C::Server, false, false},
        {1246, C::Server, true, true},
        {1247, C::Server, true, true},
        {1248, C::Server, false, false},
        {1254, C::Server, false, false},
        {1255, C::None, false, false},
    };
    // A code can belong to a class and still not be retried, so class and retry are compared
    // separately. For example, 3 is Library with no retry, while 4 is Library with a retry. The
    // code is appended to each check because a failure would otherwise not tell which row it came
    // from.
    for (const Case& c : cases) {
        EXPECT_EQ(ErrorClassOf(c.code), c.cls) << c.code;
        EXPECT_EQ(IsRetriedCode(c.code, Q5wrSet::A), c.retriedA) << c.code;
        EXPECT_EQ(IsRetriedCode(c.code, Q5wrSet::B), c.retriedB) << c.code;
        // The last argument is the number of retries already made. With 0 or 49 the answer equals
        // the plain retry test; with 50 no code is retried any more, whatever its row says. So
        // 1001 gives true at 49 and false at 50. The limit is tried at 49 with set B and at 50
        // with set A.
        EXPECT_EQ(ClassifyTransferError(c.code, Q5wrSet::A, 0).countedRetry, c.retriedA) << c.code;
        EXPECT_EQ(ClassifyTransferError(c.code, Q5wrSet::B, 49).countedRetry, c.retriedB) << c.code;
        EXPECT_FALSE(ClassifyTransferError(c.code, Q5wrSet::A, 50).countedRetry) << c.code;
    }
}

TEST(ErrorClasses, UncountedCodesAndLogWords)
{
    // 16 and 18 are left out of the table above because they are retried outside the count. 17
    // lies between them and is an ordinary counted code, so the check must not treat 16 to 18 as a
    // range.
    EXPECT_TRUE(IsUncountedRetryCode(16));
    EXPECT_TRUE(IsUncountedRetryCode(18));
    EXPECT_FALSE(IsUncountedRetryCode(17));

    // The flag picks the capitalised form of the library's name, as the two Library lines show.
    // None gives an empty string rather than a null pointer, so the result can be printed
    // directly.
    EXPECT_STREQ(ErrorClassLogWord(ErrorClass::Q5wr, false), "q5wr error");
    EXPECT_STREQ(ErrorClassLogWord(ErrorClass::Library, false), "halvokit error");
    EXPECT_STREQ(ErrorClassLogWord(ErrorClass::Library, true), "HalvoKit error");
    EXPECT_STREQ(ErrorClassLogWord(ErrorClass::Core, true), "HalvoCore error");
    EXPECT_STREQ(ErrorClassLogWord(ErrorClass::Libcurl, false), "libcurl error");
    EXPECT_STREQ(ErrorClassLogWord(ErrorClass::Server, false), "Server error");
    EXPECT_STREQ(ErrorClassLogWord(ErrorClass::None, false), "");
}

}  // namespace
