#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace kvar {

// One external program run: found by name through PATH, arguments as separate words, never
// through a shell, environment inherited, no time-out.
struct Command {
    std::string program;
    std::vector<std::string> args;
    std::string workDir;       // empty: the current directory
    bool mergeStderr = false;  // true: stderr goes into output as well
};

struct CommandResult {
    std::string output;      // stdout (with stderr when merged)
    std::string stderrText;  // stderr when not merged
    Status error;            // "exit status N", a signal, or a start failure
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
