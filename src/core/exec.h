#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"

namespace kvar {

// What a command may take unless its kind takes longer: a hung engine or tool must not hold
// the pass.
inline constexpr std::chrono::milliseconds kCommandTimeout = std::chrono::minutes(1);

// After SIGTERM, how long a timed-out command has to end before SIGKILL.
inline constexpr std::chrono::milliseconds kCommandKillGrace = std::chrono::seconds(5);

// One external program run: found by name through PATH, arguments as separate words, never
// through a shell, environment inherited. A command still running at its time-out (scaled by
// KVAR_TIMEOUT_SCALE) gets SIGTERM, then SIGKILL after kCommandKillGrace (scaled too), and fails
// as timed out. Only the command's own process is signalled: it stays in the caller's process
// group, so whatever stops the caller's group stops it too.
struct Command {
    std::string program;
    std::vector<std::string> args;
    std::string workDir;       // empty: the current directory
    bool mergeStderr = false;  // true: stderr goes into output as well
    std::chrono::milliseconds timeout = kCommandTimeout;
};

struct CommandResult {
    std::string output;      // stdout (with stderr when merged), what came before a time-out too
    std::string stderrText;  // stderr when not merged
    // "exit status N", a signal, "превышено время ожидания N с", or a start failure
    Status error;
    bool timedOut = false;  // stopped at its time-out
    // Recorded by a plan and not run: nothing happened, and the result reads as a success
    // with no output, so that callers need no branch of their own for a plan.
    bool planned = false;
};

// How commands are run; tests may install a recording fake.
class CommandRunner {
  public:
    virtual ~CommandRunner() = default;
    virtual CommandResult run(const Command& cmd) = 0;
};

// A command as a shell line: "cd DIR && PROGRAM ARG..." with each word quoted when it holds
// anything a shell would read.
std::string commandLine(const Command& cmd);

// Runs a command with the process runner.
CommandResult runCommand(const Command& cmd);

// Installs a runner (nullptr restores the real one); returns the previous one.
CommandRunner* setCommandRunner(CommandRunner* runner);

// The real runner: posix_spawnp with pipes.
class SpawnRunner : public CommandRunner {
  public:
    CommandResult run(const Command& cmd) override;
};

}  // namespace kvar
