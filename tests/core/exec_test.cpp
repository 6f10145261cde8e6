#include "core/exec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/clock.h"
#include "core/host_paths.h"

namespace kvar {
namespace {

TEST(Exec, RunsWithoutShellAndReportsExitStatus) {
    // The argument would expand in a shell; here it must arrive as one literal word.
    auto r = runCommand({"printf", {"%s|", "$HOME; echo x"}, "", false});
    EXPECT_FALSE(r.error.has_value());
    EXPECT_EQ(r.output, "$HOME; echo x|");

    auto fail = runCommand({"sh", {"-c", "echo out; echo err >&2; exit 3"}, "", false});
    ASSERT_TRUE(fail.error.has_value());
    EXPECT_EQ(fail.error->text(), "exit status 3");
    EXPECT_EQ(fail.output, "out\n");
    EXPECT_EQ(fail.stderrText, "err\n");

    auto merged = runCommand({"sh", {"-c", "echo out; echo err >&2"}, "", true});
    EXPECT_FALSE(merged.error.has_value());
    EXPECT_NE(merged.output.find("err"), std::string::npos);
    EXPECT_NE(merged.output.find("out"), std::string::npos);
}

TEST(Exec, WorkDirAndMissingProgram) {
    auto r = runCommand({"pwd", {}, "/tmp", false});
    EXPECT_EQ(r.output, "/tmp\n");
    auto missing = runCommand({"kvar-no-such-program", {}, "", false});
    ASSERT_TRUE(missing.error.has_value());
    EXPECT_EQ(missing.error->text(),
              "exec: \"kvar-no-such-program\": executable file not found in $PATH");
}

TEST(Exec, LargeOutputOnBothStreamsDoesNotBlock) {
    auto r = runCommand(
        {"sh", {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"}, "", false});
    EXPECT_FALSE(r.error.has_value());
    EXPECT_EQ(r.output.size(), 300000u);
    EXPECT_EQ(r.stderrText.size(), 300000u);
}

TEST(HostPaths, ResolvesUnderRoot) {
    ::unsetenv("KVAR_ROOT");
    EXPECT_EQ(hostPath("/etc/angie/http.d"), "/etc/angie/http.d");
    ::setenv("KVAR_ROOT", "/tmp/sandbox/", 1);
    EXPECT_EQ(hostPath("/etc/angie/http.d"), "/tmp/sandbox/etc/angie/http.d");
    ::unsetenv("KVAR_ROOT");
}

TEST(Clock, TimeScaleTable) {
    struct Case {
        const char* value;
        double want;
    };
    const Case cases[] = {{nullptr, 1.0}, {"", 1.0},  {"0.001", 0.001},
                          {"0", 0.0},     {"x", 1.0}, {"-2", 1.0}};
    for (const auto& c : cases) {
        if (c.value)
            ::setenv("KVAR_TIME_SCALE", c.value, 1);
        else
            ::unsetenv("KVAR_TIME_SCALE");
        EXPECT_DOUBLE_EQ(SystemClock::timeScale(), c.want) << (c.value ? c.value : "unset");
    }
    ::setenv("KVAR_TIME_SCALE", "0.0001", 1);
    auto start = std::chrono::steady_clock::now();
    SystemClock().sleep(std::chrono::seconds(100));  // scaled to 10 ms
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ::unsetenv("KVAR_TIME_SCALE");
}

}  // namespace
}  // namespace kvar
