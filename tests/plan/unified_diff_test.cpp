#include "plan/unified_diff.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/exec.h"
#include "support/temp_root.h"
#include "support/text_files.h"

namespace kvar {
namespace {

using testing::TempRoot;

// Lines "<word> i;\n" for i in [from, to], like the directives of a proxy file.
std::string numbered(int from, int to, const std::string& word = "line") {
    std::string out;
    for (int i = from; i <= to; ++i) out += "    " + word + " " + std::to_string(i) + ";\n";
    return out;
}

// `numbered(1, count)` with the given lines (1-based) replaced.
std::string numberedWith(int count, const std::vector<std::pair<int, std::string>>& changes) {
    std::string out;
    for (int i = 1; i <= count; ++i) {
        std::string line = "    line " + std::to_string(i) + ";\n";
        for (const auto& [at, text] : changes) {
            if (at == i) line = text;
        }
        out += line;
    }
    return out;
}

struct DiffCase {
    const char* name;
    std::optional<std::string> before;
    std::optional<std::string> after;
};

void PrintTo(const DiffCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string kServers =
    "server {\n    listen 80;\n}\n\nserver {\n    listen 81;\n}\n\nserver {\n    listen 82;\n}\n";

std::vector<DiffCase> diffCases() {
    return {
        {"Created", std::nullopt, numbered(1, 5)},
        {"Removed", numbered(1, 5), std::nullopt},
        {"OneLineChangedInMiddle", numbered(1, 20), numberedWith(20, {{10, "    changed;\n"}})},
        {"ChangesAtStartAndEnd", numbered(1, 20),
         numberedWith(20, {{1, "first;\n"}, {20, "last;\n"}})},
        {"ChangesAtStartAndEndOfShortFile", numbered(1, 4),
         numberedWith(4, {{1, "first;\n"}, {4, "last;\n"}})},
        {"TwoFarApartChanges", numbered(1, 40),
         numberedWith(40, {{8, "    a;\n"}, {30, "    b;\n"}})},
        {"TwoNearChanges", numbered(1, 40), numberedWith(40, {{10, "    a;\n"}, {14, "    b;\n"}})},
        // Six kept lines between two changes: the two contexts touch and the hunks merge.
        {"ChangesSixLinesApart", numbered(1, 40),
         numberedWith(40, {{10, "    a;\n"}, {17, "    b;\n"}})},
        // Seven: two hunks.
        {"ChangesSevenLinesApart", numbered(1, 40),
         numberedWith(40, {{10, "    a;\n"}, {18, "    b;\n"}})},
        {"LinesInserted", numbered(1, 20),
         numbered(1, 12) + numbered(1, 3, "new") + numbered(13, 20)},
        {"LinesDeleted", numbered(1, 20), numbered(1, 6) + numbered(11, 20)},
        {"InsertedAtEnd", numbered(1, 10), numbered(1, 10) + numbered(1, 2, "new")},
        {"InsertedAtStart", numbered(1, 10), numbered(1, 2, "new") + numbered(1, 10)},
        {"BeforeEndsWithoutNewline", "a\nb\nc", "a\nb\nc\n"},
        {"AfterEndsWithoutNewline", "a\nb\nc\n", "a\nb\nc"},
        {"BothEndWithoutNewline", "a\nb\nc", "a\nb\nd"},
        {"KeptLastLineWithoutNewline", "a\nb\nc\nd", "x\nb\nc\nd"},
        {"LineAddedAfterLastWithoutNewline", "a\nb", "a\nb\nc"},
        {"EmptyToOneLine", "", "only\n"},
        {"OneLineToEmpty", "only\n", ""},
        {"EmptyToLineWithoutNewline", "", "only"},
        {"Identical", numbered(1, 30), numbered(1, 30)},
        {"BothMissing", std::nullopt, std::nullopt},
        {"CrlfLineChanged", "a\r\nb\r\nc\r\n", "a\r\nB\r\nc\r\n"},
        {"CrlfToLf", "a\r\nb\r\nc\r\n", "a\r\nb\nc\r\n"},
        {"LongFileOneChange", numbered(1, 10000), numberedWith(10000, {{5000, "    changed;\n"}})},
        // Repeated lines leave a choice of which lines changed: a whole server block added
        // between like ones, and blank lines added among blank lines.
        {"BlockAddedAmongLikeBlocks", kServers,
         "server {\n    listen 80;\n}\n\nserver {\n    listen 81;\n}\n\nserver {\n    listen "
         "85;\n}\n\nserver {\n    listen 82;\n}\n"},
        {"BlockRemovedAmongLikeBlocks", kServers,
         "server {\n    listen 80;\n}\n\nserver {\n    listen 82;\n}\n"},
        {"BlankLinesAdded", "a\n\n\nb\n\nc\n", "a\n\n\n\n\nb\n\nc\n\n"},
        {"RepeatedLinesReordered", "x\ny\nx\ny\nx\n", "y\nx\nx\ny\ny\nx\n"},
        {"EverythingDifferent", numbered(1, 8), numbered(1, 6, "other")},
    };
}

// What GNU diff -u prints for the two texts (an absent one as an empty file) below its two
// header lines, which carry file names and times.
std::string gnuDiffBody(const TempRoot& dir, const std::optional<std::string>& before,
                        const std::optional<std::string>& after) {
    std::string oldPath = dir.path("/old"), newPath = dir.path("/new");
    testing::writeText(oldPath, before.value_or(""));
    testing::writeText(newPath, after.value_or(""));
    CommandResult r = runCommand(Command{"/usr/bin/diff", {"-u", oldPath, newPath}, "", false});
    if (r.error && r.error->text() != "exit status 1") {
        ADD_FAILURE() << "diff: " << r.error->text() << r.stderrText;
    }
    return r.output;
}

// The text below the first two lines.
std::string withoutHeader(const std::string& diff) {
    size_t first = diff.find('\n');
    if (first == std::string::npos) return diff;
    size_t second = diff.find('\n', first + 1);
    return second == std::string::npos ? "" : diff.substr(second + 1);
}

class UnifiedDiffCase : public ::testing::TestWithParam<DiffCase> {};

TEST_P(UnifiedDiffCase, MatchesGnuDiffBelowTheHeader) {
    const DiffCase& c = GetParam();
    TempRoot dir;
    std::string ours = unifiedDiff("/etc/angie/http.d/site.conf", c.before, c.after);
    EXPECT_EQ(withoutHeader(ours), withoutHeader(gnuDiffBody(dir, c.before, c.after)));
    if (c.before == c.after) {
        EXPECT_EQ(ours, "");
    } else {
        EXPECT_TRUE(
            ours.starts_with("--- /etc/angie/http.d/site.conf\n+++ /etc/angie/http.d/site.conf\n"))
            << ours;
    }
}

TEST_P(UnifiedDiffCase, PatchTurnsBeforeIntoAfter) {
    const DiffCase& c = GetParam();
    std::string diff = unifiedDiff("/etc/angie/http.d/site.conf", c.before, c.after);
    if (diff.find("\n@@ ") == std::string::npos) {
        // Nothing for patch to apply: the texts must then be the same.
        EXPECT_EQ(c.before.value_or(""), c.after.value_or(""));
        return;
    }
    TempRoot dir;
    std::string oldPath = dir.path("/old"), outPath = dir.path("/out"),
                diffPath = dir.path("/change.diff");
    testing::writeText(oldPath, c.before.value_or(""));
    testing::writeText(diffPath, diff);
    CommandResult r = runCommand(
        Command{"/usr/bin/patch", {"--quiet", "-o", outPath, oldPath, "-i", diffPath}, "", true});
    ASSERT_FALSE(r.error) << r.error->text() << "\n" << r.output << diff;
    EXPECT_EQ(testing::readText(outPath), c.after.value_or(""));
}

INSTANTIATE_TEST_SUITE_P(Texts, UnifiedDiffCase, ::testing::ValuesIn(diffCases()),
                         [](const ::testing::TestParamInfo<DiffCase>& info) {
                             return std::string(info.param.name);
                         });

// A text of random lines over a small alphabet and the same text after a few random edits:
// equal lines abound, so many scripts are equally short and only GNU diff's own choice among
// them gives its output.
std::pair<std::string, std::string> randomEdit(std::mt19937& rng) {
    const int alphabet = 2 + rng() % 4;
    auto randomLine = [&] { return std::string(1, 'a' + rng() % alphabet) + "\n"; };
    std::vector<std::string> lines(rng() % 30);
    for (std::string& line : lines) line = randomLine();
    std::string before;
    for (const std::string& line : lines) before += line;
    for (int edits = 1 + rng() % 4; edits > 0; --edits) {
        size_t at = rng() % (lines.size() + 1);
        switch (rng() % 3) {
            case 0:
                lines.insert(lines.begin() + at, randomLine());
                break;
            case 1:
                if (at < lines.size()) lines.erase(lines.begin() + at);
                break;
            default:
                if (at < lines.size()) lines[at] = randomLine();
        }
    }
    std::string after;
    for (const std::string& line : lines) after += line;
    return {before, after};
}

TEST(UnifiedDiff, RandomEditsMatchGnuDiff) {
    TempRoot dir;
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        auto [before, after] = randomEdit(rng);
        ASSERT_EQ(withoutHeader(unifiedDiff("/f", before, after)),
                  withoutHeader(gnuDiffBody(dir, before, after)))
            << "round " << round << "\nbefore:\n"
            << before << "after:\n"
            << after;
    }
}

TEST(UnifiedDiff, WholeTextOfOneChange) {
    EXPECT_EQ(unifiedDiff("/opt/kvar/conf/nginx.conf", "a\nb\nc\nd\ne", "a\nb\nC\nd\ne"),
              "--- /opt/kvar/conf/nginx.conf\n"
              "+++ /opt/kvar/conf/nginx.conf\n"
              "@@ -1,5 +1,5 @@\n"
              " a\n"
              " b\n"
              "-c\n"
              "+C\n"
              " d\n"
              " e\n"
              "\\ No newline at end of file\n");
    EXPECT_EQ(unifiedDiff("/x", std::nullopt, "one\n"), "--- /x\n+++ /x\n@@ -0,0 +1 @@\n+one\n");
    // An empty file made or removed still names its path.
    EXPECT_EQ(unifiedDiff("/x", std::nullopt, ""), "--- /x\n+++ /x\n");
    EXPECT_EQ(unifiedDiff("/x", "", std::nullopt), "--- /x\n+++ /x\n");
}

}  // namespace
}  // namespace kvar
