#include "core/exec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/clock.h"
#include "core/host_paths.h"
#include "support/docker_standins.h"
#include "support/log_capture.h"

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

using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

double secondsSince(steady::time_point t) {
    return std::chrono::duration<double>(steady::now() - t).count();
}

// A command past its time-out is stopped and fails as timed out, with what it printed so far:
// SIGTERM first, and SIGKILL after the grace for one that ignores it. The grace is scaled with
// the time-outs (KVAR_TIMEOUT_SCALE), so the second case waits 0.5 s for it.
TEST(Exec, CommandPastItsTimeoutIsStopped) {
    const std::string ends = "echo before; exec sleep 30";
    const std::string ignores = "trap \"\" TERM; echo before; while :; do sleep 0.05; done";
    struct Case {
        const char* name;
        std::string script;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"ends at SIGTERM",
         ends,
         {"⚠ Команда не завершилась за 0.3 с, останавливаю её (SIGTERM): sh -c '" + ends + "'"}},
        {"ignores SIGTERM",
         ignores,
         {"⚠ Команда не завершилась за 0.3 с, останавливаю её (SIGTERM): sh -c '" + ignores + "'",
          "⚠ Команда не остановилась за 0.5 с после SIGTERM, SIGKILL: sh -c '" + ignores + "'"}},
    };
    testing::EnvOverride scale("KVAR_TIMEOUT_SCALE", "0.1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture log;
        auto start = steady::now();
        CommandResult r = runCommand({"sh", {"-c", c.script}, "", false, milliseconds(3000)});
        double took = secondsSince(start);
        ASSERT_TRUE(r.error.has_value());
        EXPECT_EQ(r.error->text(), "превышено время ожидания 0.3 с");
        EXPECT_EQ(r.output, "before\n");
        EXPECT_EQ(log.lines(), c.lines);
        EXPECT_GE(took, 0.3);
        EXPECT_LT(took, 5);
    }
}

// A command that ended in time but left a process behind holding its output open is not
// stopped: its own exit status counts once the time-out has passed (before, the run waited for
// as long as the leftover lived).
TEST(Exec, LeftoverHoldingTheOutputDoesNotHoldTheRun) {
    testing::LogCapture log;
    auto start = steady::now();
    CommandResult r =
        runCommand({"sh", {"-c", "sleep 30 & echo started; exit 4"}, "", false, milliseconds(300)});
    EXPECT_LT(secondsSince(start), 5);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->text(), "exit status 4");
    EXPECT_EQ(r.output, "started\n");
    EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST(Exec, TimeoutScaleTable) {
    struct Case {
        const char* value;
        milliseconds want;
    };
    // Zero or anything but a positive number keeps the time-outs as they are; a tiny scale still
    // leaves a millisecond.
    const Case cases[] = {{nullptr, milliseconds(60000)}, {"0.05", milliseconds(3000)},
                          {"0", milliseconds(60000)},     {"-1", milliseconds(60000)},
                          {"x", milliseconds(60000)},     {"1e-9", milliseconds(1)}};
    for (const auto& c : cases) {
        testing::EnvOverride scale("KVAR_TIMEOUT_SCALE",
                                   c.value ? std::optional<std::string>(c.value) : std::nullopt);
        EXPECT_EQ(scaledTimeout(kCommandTimeout), c.want) << (c.value ? c.value : "unset");
    }
    EXPECT_EQ(secondsText(milliseconds(600000)), "600");
    EXPECT_EQ(secondsText(milliseconds(1500)), "1.5");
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
