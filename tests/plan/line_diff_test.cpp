#include "plan/line_diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace kvar {
namespace {

std::vector<std::string_view> views(const std::vector<std::string>& lines) {
    return {lines.begin(), lines.end()};
}

// Random lines over a small alphabet, so that equal lines abound and scripts have rivals.
std::vector<std::string> randomLines(std::mt19937& rng, int count, int alphabet) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) lines.push_back(std::string(1, 'a' + rng() % alphabet) + "\n");
    return lines;
}

// The length of a longest common subsequence, by the textbook table kept two rows at a time.
size_t lcsLength(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<size_t> prev(b.size() + 1, 0), row(b.size() + 1, 0);
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j)
            row[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], row[j - 1]);
        std::swap(prev, row);
    }
    return prev[b.size()];
}

// Checks that the kept lines pair up equal, in order, and returns how many lines changed.
size_t checkedEditCount(const std::vector<std::string>& a, const std::vector<std::string>& b,
                        const LineChanges& c) {
    std::vector<std::string> keptA, keptB;
    for (size_t i = 0; i < a.size(); ++i)
        if (!c.deleted[i]) keptA.push_back(a[i]);
    for (size_t j = 0; j < b.size(); ++j)
        if (!c.inserted[j]) keptB.push_back(b[j]);
    EXPECT_EQ(keptA, keptB);
    return (a.size() - keptA.size()) + (b.size() - keptB.size());
}

TEST(LineDiff, ScriptsAreShortestOnRandomTexts) {
    std::mt19937 rng(20240611);
    for (int round = 0; round < 600; ++round) {
        int alphabet = 2 + round % 5;
        auto a = randomLines(rng, rng() % 40, alphabet);
        auto b = randomLines(rng, rng() % 40, alphabet);
        LineChanges c = diffLines(views(a), views(b));
        ASSERT_EQ(c.deleted.size(), a.size());
        ASSERT_EQ(c.inserted.size(), b.size());
        EXPECT_EQ(checkedEditCount(a, b, c), a.size() + b.size() - 2 * lcsLength(a, b))
            << "round " << round;
    }
}

TEST(LineDiff, LastLineWithoutNewlineDiffersFromOneWith) {
    std::vector<std::string> a = {"x\n", "y"}, b = {"x\n", "y\n"};
    LineChanges c = diffLines(views(a), views(b));
    EXPECT_EQ(c.deleted, (std::vector<bool>{false, true}));
    EXPECT_EQ(c.inserted, (std::vector<bool>{false, true}));
}

struct SlideCase {
    const char* name;
    std::vector<std::string> before;
    std::vector<std::string> after;
    std::vector<bool> deleted;
    std::vector<bool> inserted;
};

class LineDiffSlide : public ::testing::TestWithParam<SlideCase> {};

// Where a run of changes lands when equal lines let it stand in several places.
TEST_P(LineDiffSlide, RunLandsWhereGnuDiffShowsIt) {
    const SlideCase& c = GetParam();
    LineChanges got = diffLines(views(c.before), views(c.after));
    EXPECT_EQ(got.deleted, c.deleted);
    EXPECT_EQ(got.inserted, c.inserted);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, LineDiffSlide,
    ::testing::Values(
        // As far down as the equal lines go.
        SlideCase{"InsertedAtTheBottomOfEqualLines",
                  {"x\n", "b\n", "b\n", "y\n"},
                  {"x\n", "b\n", "b\n", "b\n", "y\n"},
                  {false, false, false, false},
                  {false, false, false, true, false}},
        SlideCase{"DeletedAtTheBottomOfEqualLines",
                  {"}\n", "\n", "}\n", "\n", "}\n", "end\n"},
                  {"}\n", "\n", "}\n", "end\n"},
                  {false, false, false, true, true, false},
                  {false, false, false, false}},
        // Beside the change it faces in the other text, rather than at the bottom.
        SlideCase{"InsertedBesideAReplacedLine",
                  {"a\n", "b\n", "b\n", "a\n", "a\n", "b\n", "b\n", "b\n", "b\n", "a\n"},
                  {"c\n", "b\n", "b\n", "a\n", "d\n", "b\n", "b\n", "b\n", "b\n", "b\n", "a\n"},
                  {true, false, false, false, true, false, false, false, false, false},
                  {true, false, false, false, true, true, false, false, false, false, false}},
        // No further down than three lines into the texts' common end.
        SlideCase{"StopsThreeLinesIntoTheCommonEnd",
                  {"a\n", "x\n", "b\n", "b\n", "b\n", "b\n", "y\n"},
                  {"c\n", "x\n", "b\n", "b\n", "b\n", "b\n", "b\n", "y\n"},
                  {true, false, false, false, false, false, false},
                  {true, false, false, false, false, true, false, false}}),
    [](const ::testing::TestParamInfo<SlideCase>& info) { return std::string(info.param.name); });

TEST(LineDiff, ChangeBlocksGroupAdjacentDeletionsAndInsertions) {
    LineChanges c{{false, true, true, false, false, true}, {true, false, true, false, false}};
    std::vector<ChangeBlock> blocks = changeBlocks(c);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ((std::vector<size_t>{blocks[0].oldStart, blocks[0].deletedCount, blocks[0].newStart,
                                   blocks[0].insertedCount}),
              (std::vector<size_t>{0, 0, 0, 1}));
    EXPECT_EQ((std::vector<size_t>{blocks[1].oldStart, blocks[1].deletedCount, blocks[1].newStart,
                                   blocks[1].insertedCount}),
              (std::vector<size_t>{1, 2, 2, 1}));
    EXPECT_EQ((std::vector<size_t>{blocks[2].oldStart, blocks[2].deletedCount, blocks[2].newStart,
                                   blocks[2].insertedCount}),
              (std::vector<size_t>{5, 1, 5, 0}));
}

// A file read backwards has every line matched somewhere but almost nothing in order: the
// search's worst case at this size, which must still end quickly and stay shortest.
TEST(LineDiff, ReversedLargeFileIsShortestAndQuick) {
    std::vector<std::string> a;
    for (int i = 0; i < 5000; ++i) a.push_back("    directive " + std::to_string(i % 2500) + ";\n");
    std::vector<std::string> b(a.rbegin(), a.rend());
    auto started = std::chrono::steady_clock::now();
    LineChanges c = diffLines(views(a), views(b));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(checkedEditCount(a, b, c), a.size() + b.size() - 2 * lcsLength(a, b));
    EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
}  // namespace kvar
