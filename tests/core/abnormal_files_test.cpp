/*
 * Exercises the per-file failure counts together with ClassifyTransferError, which decides from a
 * file's count whether another retry is due. The list only stores counts; the caller raises or
 * removes them according to the decision, as FailOnce does.
 */
#include "core/base/abnormal_files.h"
#include "core/base/error_classes.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// What a user of the counters does with one failure of a retried code:
// a counted retry while the count allows it, else final (count reset).
bool FailOnce(AbnormalFileList& list, const QString& file, int code)
{
    // The count passed in is the one before this failure, so it equals the retries already
    // granted: 0 at the first failure, 50 at the 51st.
    const RetryDecision d = ClassifyTransferError(code, Q5wrSet::A, list.Count(file));
    if (d.countedRetry) {
        list.Increment(file);
        return true;
    }
    list.Remove(file);
    return false;
}

TEST(AbnormalFiles, FiftyCountedRetriesThenFinal)
{
    AbnormalFileList list;
    std::vector<int> countsBefore;
    int retries = 0;
    for (int i = 0; i < 51; ++i) {
        countsBefore.push_back(list.Count("f1"));
        if (FailOnce(list, "f1", 2))
            ++retries;
        else
            break;
    }
    EXPECT_EQ(retries, 50);
    ASSERT_EQ(countsBefore.size(), 51u);
    EXPECT_EQ(countsBefore.front(), 0);
    EXPECT_EQ(countsBefore[49], 49);
    EXPECT_EQ(countsBefore[50], 50);  // the 51st failure is final
    EXPECT_EQ(list.Count("f1"), 0);   // and the final error reset it
}

// A file never counted reads as 0, and removing an unknown file or clearing an empty list does
// nothing.
TEST(AbnormalFiles, FilesKeepSeparateCounts)
{
    AbnormalFileList list;
    list.Increment("a");
    list.Increment("a");
    list.Increment("b");
    EXPECT_EQ(list.Count("a"), 2);
    EXPECT_EQ(list.Count("b"), 1);
    EXPECT_EQ(list.Count("c"), 0);
    list.Remove("a");
    list.Remove("missing");
    EXPECT_EQ(list.Count("a"), 0);
    EXPECT_EQ(list.Count("b"), 1);
    list.Clear();
    list.Clear();
    EXPECT_EQ(list.Size(), 0);
}

TEST(AbnormalFiles, ConcurrentIncrementsAreAllCounted)
{
    AbnormalFileList list;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The threads hold the list by reference, so they must be joined before it is read or
        // destroyed.
        threads.emplace_back([&list, t] {
            for (int i = 0; i < 200; ++i) {
                list.Increment("shared");
                list.Increment(QString("own-%1").arg(t));
                (void)list.Count("shared");
            }
        });
    }
    for (auto& th : threads)
        th.join();
    // Four threads with 200 increments each make 800; the entries are "shared" and own-0 to own-3,
    // five in all.
    EXPECT_EQ(list.Count("shared"), 800);
    EXPECT_EQ(list.Size(), 5);
}

}  // namespace
