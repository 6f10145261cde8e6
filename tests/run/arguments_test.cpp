// The binary's arguments: --version and --help answer on standard output with status 0 before
// anything runs; every other wrong call is a usage error (64) that names what was wrong.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/binary_run.h"
#include "support/changelog.h"

namespace kvar {
namespace {

namespace fs = std::filesystem;
using testing::BinaryRun;
using testing::changelogVersion;
using testing::SandboxRoot;

constexpr const char* kUsageFirstLine = "usage: kvar-main [--plan [--json] | --watch]\n";

BinaryRun runWith(const SandboxRoot& root, const std::vector<std::string>& args,
                  const std::string& kvarPlan = "") {
    std::vector<std::pair<std::string, std::string>> env;
    if (!kvarPlan.empty()) env.emplace_back("KVAR_PLAN", kvarPlan);
    return testing::runKvarMain(root.path(), testing::withClosedAPI(env), "", args);
}

// A run that ran nothing: no lock taken, no log line.
void expectNothingRan(const SandboxRoot& root, const BinaryRun& r, const std::string& what) {
    EXPECT_EQ(r.stderrText.find("Lock"), std::string::npos) << what << r.stderrText;
    EXPECT_FALSE(fs::exists(root.at("/var/lock/kvar-main.lock"))) << what;
}

TEST(Arguments, VersionPrintsTheChangelogsVersionWhateverTheEnvironment) {
    SandboxRoot root;
    // A refused KVAR_PLAN does not stand in the way of the version.
    for (const char* plan : {"", "yes"}) {
        BinaryRun r = runWith(root, {"--version"}, plan);
        EXPECT_EQ(r.exitCode, 0) << plan;
        EXPECT_EQ(r.stdoutText, "kvar-main " + changelogVersion() + "\n") << plan;
        EXPECT_EQ(r.stderrText, "") << plan;
        expectNothingRan(root, r, plan);
    }
}

TEST(Arguments, HelpPrintsTheUsageNamingEveryOption) {
    SandboxRoot root;
    BinaryRun r = runWith(root, {"--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.stderrText, "");
    EXPECT_EQ(r.stdoutText.rfind(kUsageFirstLine, 0), 0u) << r.stdoutText;
    for (const char* option :
         {"--plan", "--json", "--watch", "--version", "--help", "KVAR_PLAN", "exit status 64"})
        EXPECT_NE(r.stdoutText.find(option), std::string::npos) << option;
    expectNothingRan(root, r, "--help");
}

// The usage text on standard error, then one line that names what was wrong.
TEST(Arguments, EveryOtherCallIsAUsageErrorThatNamesTheArgument) {
    struct Case {
        std::vector<std::string> args;
        std::string plan;  // KVAR_PLAN, empty for none
        std::string last;  // the last line of standard error
    } cases[] = {
        {{"--verbose"}, "", "kvar-main: unknown argument \"--verbose\""},
        {{"-v"}, "", "kvar-main: unknown argument \"-v\""},
        {{"--plan", "--versio"}, "", "kvar-main: unknown argument \"--versio\""},
        {{"--version", "--plan"}, "", "kvar-main: \"--version\" goes alone"},
        {{"--plan", "--help"}, "", "kvar-main: \"--help\" goes alone"},
        {{"--version", "--version"}, "", "kvar-main: \"--version\" goes alone"},
        {{"--watch", "--watch"}, "", "kvar-main: \"--watch\" given twice"},
        {{"--json"}, "", "kvar-main: --json needs --plan (or KVAR_PLAN=1)"},
        {{"--watch", "--plan"},
         "",
         "kvar-main: --watch does not go with a plan (--plan or KVAR_PLAN)"},
        {{}, "yes", "kvar-main: KVAR_PLAN=\"yes\" is not 1, json or 0"},
    };
    SandboxRoot root;
    for (const Case& c : cases) {
        BinaryRun r = runWith(root, c.args, c.plan);
        std::string what = ::testing::PrintToString(c.args) + " KVAR_PLAN=" + c.plan;
        EXPECT_EQ(r.exitCode, 64) << what;
        EXPECT_EQ(r.stdoutText, "") << what;
        EXPECT_EQ(r.stderrText.rfind(kUsageFirstLine, 0), 0u) << what << r.stderrText;
        ASSERT_FALSE(r.lines.empty()) << what;
        EXPECT_EQ(r.lines.back(), c.last) << what;
        expectNothingRan(root, r, what);
    }
}

}  // namespace
}  // namespace kvar
