// Paging of task lists: pages counted from 1, 0 for the whole list, and
// any pair of ints (the page's query arguments) without overflow.
#include "core/task_operations.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

// Each id equals the task's index, so the ids on a page show directly which positions were taken.
QList<RealTimeTask> Tasks(int n)
{
    QList<RealTimeTask> list;
    for (int i = 0; i < n; ++i) {
        RealTimeTask t;
        t.taskId = QString::number(i);
        list.append(t);
    }
    return list;
}

// The ids of the page, joined with ",".
QString Page(const QList<RealTimeTask>& list, int pageNum, int pageSize)
{
    QList<RealTimeTask> out;
    AppendPage(list, pageNum, pageSize, out);
    QStringList ids;
    for (const RealTimeTask& t : out)
        ids << t.taskId;
    return ids.join(QLatin1Char(','));
}

TEST(Paging, PagesInRangeAndTheWholeList)
{
    const QList<RealTimeTask> list = Tasks(15);
    // Page 2 of size 10 starts at (2 - 1) * 10 = 10 and is cut at the end of the list, giving five
    // of the 15 tasks. Page 3 would start at 20 and is empty.
    EXPECT_EQ("10,11,12,13,14", Page(list, 2, 10));
    EXPECT_EQ("0,1,2", Page(list, 1, 3));
    EXPECT_EQ("", Page(list, 3, 10));
    EXPECT_EQ(15, Page(list, 0, 10).split(',').size());
    // A page size of 0 gives the whole list too, whatever the page number.
    EXPECT_EQ(15, Page(list, 4, 0).split(',').size());
    EXPECT_EQ(15, Page(list, 1, INT_MAX).split(',').size());
    EXPECT_EQ("14", Page(list, 15, 1));
}

TEST(Paging, ExtremeAndNegativeNumbersGiveAnEmptyPage)
{
    // The list is not empty, so wrong arithmetic could yield tasks: for {-1, -1} the start would
    // be (-2) * (-1) = 2, a valid index, and for the last pair 2^32, which is 0 in 32 bits.
    const QList<RealTimeTask> list = Tasks(5);
    const struct {
        int pageNum;
        int pageSize;
    } cases[] = {
        {INT_MIN, 1},  {INT_MIN, INT_MIN}, {INT_MIN, INT_MAX}, {INT_MAX, INT_MAX}, {INT_MAX, 1},
        {-1, 1},       {-2, INT_MAX},      {1, -1},            {1, INT_MIN},       {-1, -1},
        {INT_MAX, -1}, {2, INT_MIN},       {-2147483647, -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pageNum) + " " + std::to_string(c.pageSize));
        EXPECT_EQ("", Page(list, c.pageNum, c.pageSize));
    }
}

}  // namespace
