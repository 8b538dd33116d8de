/*
 * Checks text measuring in user-perceived characters: graphemeCount counts grapheme clusters, and
 * graphemePrefix cuts only between clusters. singleLine folds every line break and tab into one
 * space. HistoryRow previews apply that folding before the 80-character cut, so the row, and the
 * accessibility label that contains its preview, show text from after a break.
 */
#include "DictationEntry.h"
#include "HistoryRow.h"
#include "TextLimits.h"

#include <QDateTime>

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
    // Five copies of one cluster: the count is 5, a prefix of 3 keeps three whole clusters, a
    // prefix at or past the length returns the whole text, and 0 returns nothing.
    const QString one = GetParam().cluster;
    const QString text = one.repeated(5);
    EXPECT_EQ(graphemeCount(one), 1);
    EXPECT_EQ(graphemeCount(text), 5);
    EXPECT_EQ(graphemePrefix(text, 3), one.repeated(3));
    EXPECT_EQ(graphemePrefix(text, 5), text);
    EXPECT_EQ(graphemePrefix(text, 9), text);
    EXPECT_EQ(graphemePrefix(text, 0), QString());
}

// The crlf case makes "\r\n" one cluster, so a cut never falls between the two characters.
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

// Empty input gives a count of 0, and any prefix of it is empty.
TEST(TextLimits, EmptyText)
{
    EXPECT_EQ(graphemeCount(QString()), 0);
    EXPECT_EQ(graphemePrefix(QString(), 10), QString());
}

} // namespace

namespace {

// Each line break and tab is one space, wherever it stands; nothing else moves.
TEST(TextLimits, SingleLineTurnsEachBreakIntoOneSpace)
{
    struct Case {
        QString text;
        QString line;
    };
    // "\r\n" folds to one space while "\n\n" gives two, because each break counts once. The
    // Unicode line and paragraph separators fold like "\n", and a trailing break leaves a trailing
    // space.
    const Case cases[] = {
        {QStringLiteral("one line"), QStringLiteral("one line")},
        {QStringLiteral("first\nsecond"), QStringLiteral("first second")},
        {QStringLiteral("first\r\nsecond"), QStringLiteral("first second")},
        {QStringLiteral("first\rsecond"), QStringLiteral("first second")},
        {QStringLiteral("a\n\nb"), QStringLiteral("a  b")},
        {QStringLiteral("col\tcol"), QStringLiteral("col col")},
        {QStringLiteral("a") + QChar::LineSeparator + QStringLiteral("b") + QChar::ParagraphSeparator,
         QStringLiteral("a b ")},
        {QStringLiteral("\r\n"), QStringLiteral(" ")},
        {QString(), QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(singleLine(c.text), c.line);
    }
}

// A history row shows the whole dictation on one line, then the preview cut:
// a break never hides what follows it, and "..." marks only a real cut.
TEST(TextLimits, HistoryRowPreviewFoldsTheLinesBeforeTheCut)
{
    // With sixty characters on each side of the break, the folded text is 121 characters, which is
    // past the cut.
    const QString sixty = QString(60, QLatin1Char('x'));
    struct Case {
        QString raw;
        std::optional<QString> cleaned;
        QString preview;
    };
    const Case cases[] = {
        {QStringLiteral("first line\nsecond line"), std::nullopt, QStringLiteral("first line second line")},
        {QStringLiteral("raw"), QStringLiteral("cleaned\nover two"), QStringLiteral("cleaned over two")},
        // 60 + 1 + 60 characters: the break counts as the 61st, then 19 more.
        {sixty + QStringLiteral("\n") + sixty, std::nullopt, sixty + QStringLiteral(" ") + QString(19, QLatin1Char('x')) + QStringLiteral("...")},
        // Exactly 80 once folded: no "...".
        {QString(40, QLatin1Char('y')) + QStringLiteral("\r\n") + QString(39, QLatin1Char('y')), std::nullopt,
         QString(40, QLatin1Char('y')) + QStringLiteral(" ") + QString(39, QLatin1Char('y'))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.raw.toStdString());
        // The timestamp does not change the preview, so the current time is enough. The label is
        // passed "just now" as its time text.
        const HistoryRow row(std::make_shared<DictationEntry>(c.raw, c.cleaned, QDateTime::currentDateTimeUtc()));
        EXPECT_EQ(row.preview(), c.preview);
        // The accessibility label must carry the same folded and cut preview the row shows.
        EXPECT_TRUE(row.accessibilityLabel(QStringLiteral("just now")).contains(c.preview));
    }
}

} // namespace
