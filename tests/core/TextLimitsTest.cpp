#include "TextLimits.h"

#include <gtest/gtest.h>

namespace {

struct ClusterCase {
    const char *name;
    QString cluster; // one user-perceived character
};

class ClusterTest : public ::testing::TestWithParam<ClusterCase> {};

// Each cluster counts as one character and is never split by a cut.
TEST_P(ClusterTest, CountsAndCutsWholeClusters)
{
    const QString one = GetParam().cluster;
    const QString text = one.repeated(5);
    EXPECT_EQ(graphemeCount(one), 1);
    EXPECT_EQ(graphemeCount(text), 5);
    EXPECT_EQ(graphemePrefix(text, 3), one.repeated(3));
    EXPECT_EQ(graphemePrefix(text, 5), text);
    EXPECT_EQ(graphemePrefix(text, 9), text);
    EXPECT_EQ(graphemePrefix(text, 0), QString());
}

INSTANTIATE_TEST_SUITE_P(
    Clusters, ClusterTest,
    ::testing::Values(ClusterCase{"ascii", QStringLiteral("a")},
                      ClusterCase{"combiningAccent", QString::fromUtf8("e\xCC\x81")},
                      ClusterCase{"emoji", QString::fromUtf8("\xF0\x9F\x98\x80")},
                      ClusterCase{"skinTone", QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD")},
                      ClusterCase{"zwjFamily", QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7")},
                      ClusterCase{"flag", QString::fromUtf8("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA")},
                      ClusterCase{"hangulJamo", QString::fromUtf8("\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8")},
                      ClusterCase{"crlf", QStringLiteral("\r\n")}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(TextLimits, EmptyText)
{
    EXPECT_EQ(graphemeCount(QString()), 0);
    EXPECT_EQ(graphemePrefix(QString(), 10), QString());
}

} // namespace
