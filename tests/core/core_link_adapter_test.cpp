// The scheduler's link to the real core object.
#include <gtest/gtest.h>

#include "core/HalvoCoreLink.h"
#include "core/halvo_core.h"

// Changes made through the link are read back from the core, and the other way round, to show that
// the link keeps no state of its own for them.
TEST(HalvoCoreLinkTest, ForwardsToTheCore)
{
    HalvoCore core(QStringLiteral("048B9363A06142C5A433C60B84817050"), 1);
    // The user name comes from the function given here, not from the core.
    HalvoCoreLink link(&core, [] { return QStringLiteral("alice"); });
    EXPECT_EQ(link.GetFileAbnormalNum(QStringLiteral("f")), 0);
    link.NewAbnormalFile(QStringLiteral("f"));
    link.NewAbnormalFile(QStringLiteral("f"));
    EXPECT_EQ(core.GetFileAbnormalNum(QStringLiteral("f")), 2);
    link.RemoveAbnormalFile(QStringLiteral("f"));
    EXPECT_EQ(link.GetFileAbnormalNum(QStringLiteral("f")), 0);
    EXPECT_EQ(link.GetSubDirAccount(), core.GetSubDirAccount());
    EXPECT_EQ(link.GetSubDirWorkspace(), core.GetSubDirWorkspace());
    EXPECT_EQ(link.GetSubDirSender(), core.GetSubDirSender());
    EXPECT_EQ(link.GetCurrentUserName(), QStringLiteral("alice"));
    // The sample goes in through the link and must be the only one the core returns for "t".
    link.AddSpeedSample(QStringLiteral("t"), 7);
    int cycle = 0;
    QList<int> samples;
    EXPECT_EQ(core.ReadBitRate(QStringLiteral("t"), 0, cycle, samples), 0);
    EXPECT_EQ(samples, QList<int>{7});
}
