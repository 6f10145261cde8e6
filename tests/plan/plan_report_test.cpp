// The tests' reader of a plan's report (support/plan_report.h), which the whole-run plan tests
// trust to turn a plan into the files it predicts: a report made of the diffs the plan prints,
// applied to the texts before, gives the texts after; a diff that does not fit is refused.
#include "support/plan_report.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "plan/unified_diff.h"

namespace kvar {
namespace {

using testing::PlanReport;
using testing::Tree;
using testing::TreeNode;

std::string numbered(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
    return out;
}

struct FileCase {
    const char* name;
    std::optional<std::string> before, after;  // nullopt: no file
};

Tree fileTree(const std::string& path, const std::optional<std::string>& text) {
    Tree t;
    if (text) {
        t[path].kind = TreeNode::Kind::File;
        t[path].data = *text;
    }
    return t;
}

class ReportRoundTrip : public ::testing::TestWithParam<FileCase> {};

TEST_P(ReportRoundTrip, DiffAppliedToBeforeGivesAfter) {
    const FileCase& c = GetParam();
    const std::string path = "/r/etc/a.conf";
    std::string text =
        unifiedDiff(path, c.before, c.after) + "plan: 1 files would change, 0 commands would run\n";
    PlanReport r = testing::parsePlanReport(text);
    ASSERT_EQ(r.error, "") << text;
    ASSERT_EQ(r.changedPaths(), std::vector<std::string>{path});
    EXPECT_TRUE(r.commands.empty());
    Tree t = fileTree(path, c.before);
    ASSERT_EQ(testing::applyPlanReport(r, t), "") << text;
    Tree want = fileTree(path, c.after);
    ASSERT_EQ(t.size(), want.size()) << text;
    if (c.after) {
        EXPECT_EQ(t[path].kind, TreeNode::Kind::File);
        EXPECT_EQ(t[path].data, *c.after) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Plan, ReportRoundTrip,
    ::testing::Values(
        FileCase{"Created", std::nullopt, numbered(1, 4)},
        FileCase{"CreatedEmpty", std::nullopt, ""},
        FileCase{"Removed", numbered(1, 4), std::nullopt},
        FileCase{"RemovedEmpty", "", std::nullopt},
        FileCase{"OneLineChanged", numbered(1, 9), numbered(1, 4) + "new 5\n" + numbered(6, 9)},
        FileCase{"HunksFarApart", numbered(1, 40),
                 "first\n" + numbered(2, 30) + numbered(32, 40) + "added\n"},
        FileCase{"LastLineWithoutNewline", numbered(1, 5) + "end", numbered(1, 5) + "END"},
        FileCase{"NewlineAddedAtEnd", numbered(1, 5) + "end", numbered(1, 5) + "end\n"},
        FileCase{"LinesThatLookLikeReportLines", "a\n",
                 "+ directory /x\n--- /y\n@@ -1 +1 @@\nplan: nothing would change\n"}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// Directory and link lines, the steps after the file changes, the summary.
TEST(PlanReportReader, EntriesStepsAndSummary) {
    std::string text = "+ directory /r/d\n" + unifiedDiff("/r/d/f", std::nullopt, "x\n") +
                       "+ link /r/l -> d/f\n- link /r/old -> gone\n" +
                       "cd /r/d && docker-compose -f /r/d/c.yml up -d\n"
                       "drain: kvar_a_002 (scaling) starts: 90 s left, then removed\n"
                       "systemctl reload angie\n"
                       "plan: 3 files would change, 2 commands would run\n";
    PlanReport r = testing::parsePlanReport(text);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.changedPaths(), (std::vector<std::string>{"/r/d/f", "/r/l", "/r/old"}));
    EXPECT_EQ(r.commands, (std::vector<std::string>{"cd /r/d && docker-compose -f /r/d/c.yml up -d",
                                                    "systemctl reload angie"}));
    EXPECT_EQ(
        r.drainSteps,
        (std::vector<std::string>{"drain: kvar_a_002 (scaling) starts: 90 s left, then removed"}));
    EXPECT_EQ(r.summary, "plan: 3 files would change, 2 commands would run");

    Tree t;
    t["/r/old"].kind = TreeNode::Kind::Link;
    t["/r/old"].data = "gone";
    ASSERT_EQ(testing::applyPlanReport(r, t), "");
    EXPECT_EQ(t.size(), 3u);
    EXPECT_EQ(t["/r/d"].kind, TreeNode::Kind::Directory);
    EXPECT_EQ(t["/r/d/f"].data, "x\n");
    EXPECT_EQ(t["/r/l"].kind, TreeNode::Kind::Link);
    EXPECT_EQ(t["/r/l"].data, "d/f");
}

// A removed file shown by its size goes from the tree; a mode line changes no content but
// names its path.
TEST(PlanReportReader, SizeAndModeLines) {
    std::string text =
        "- file /r/logs/access.log (67108864 bytes)\n- directory /r/logs\n"
        "~ mode /r/d 0755 -> 0777\nplan: 2 files would change, 0 commands would run\n";
    PlanReport r = testing::parsePlanReport(text);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.changedPaths(), (std::vector<std::string>{"/r/logs/access.log", "/r/d"}));
    Tree t = fileTree("/r/logs/access.log", "GET /?token=x\n");
    t["/r/logs"].kind = TreeNode::Kind::Directory;
    t["/r/d"].kind = TreeNode::Kind::Directory;
    ASSERT_EQ(testing::applyPlanReport(r, t), "");
    EXPECT_EQ(t.size(), 1u);
    EXPECT_TRUE(t.contains("/r/d"));
    Tree none;
    EXPECT_NE(testing::applyPlanReport(r, none), "");
}

// What the host holds must be what the report says it changes.
TEST(PlanReportReader, RefusesWhatDoesNotFit) {
    struct Case {
        const char* name;
        std::string report;
        Tree tree;
    };
    Tree changedUnderIt = fileTree("/r/a", "line 1\nLINE 2\nline 3\n");
    Tree wrongLink;
    wrongLink["/r/l"].kind = TreeNode::Kind::Link;
    wrongLink["/r/l"].data = "elsewhere";
    Tree full = fileTree("/r/d/f", "x\n");
    full["/r/d"].kind = TreeNode::Kind::Directory;
    const Case cases[] = {
        {"ContextDiffers", unifiedDiff("/r/a", numbered(1, 3), "line 1\nline 2\nnew\n"),
         changedUnderIt},
        {"CreatedOverAFile", unifiedDiff("/r/a", std::nullopt, "x\n"),
         fileTree("/r/a", "line 1\nline 2\n")},
        {"OtherLinkTarget", "- link /r/l -> there\n", wrongLink},
        {"DirectoryNotEmpty", "- directory /r/d\n", full},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlanReport r = testing::parsePlanReport(
            c.report + "plan: 1 files would change, 0 commands would run\n");
        ASSERT_EQ(r.error, "");
        Tree t = c.tree;
        EXPECT_NE(testing::applyPlanReport(r, t), "");
    }
    EXPECT_NE(testing::parsePlanReport("--- /r/a\n+++ /r/a\n@@ -1,3 +1,3 @@\n line 1\n").error, "");
    EXPECT_NE(testing::parsePlanReport("systemctl reload angie\n").error, "");
}

}  // namespace
}  // namespace kvar
