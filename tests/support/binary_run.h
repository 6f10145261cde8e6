#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kvar::testing {

// One run of the real kvar-main binary.
struct BinaryRun {
    int exitCode = -1;
    std::string stderrText;
    // The log lines without their time stamps; an empty line stays an empty string.
    std::vector<std::string> lines;

    bool has(const std::string& line) const;
    // Index of the first line equal to `line`, or -1.
    int indexOf(const std::string& line) const;
};

// A sandbox root for whole runs: a temporary directory with var/lock and etc/tirel, removed
// when it goes.
class SandboxRoot {
  public:
    SandboxRoot();
    ~SandboxRoot();
    SandboxRoot(const SandboxRoot&) = delete;
    SandboxRoot& operator=(const SandboxRoot&) = delete;

    const std::string& path() const { return path_; }
    // path() + absolute path.
    std::string at(const std::string& abs) const { return path_ + abs; }

  private:
    std::string path_;
};

// Runs the binary with KVAR_ROOT=root, the given extra variables, and the program's own
// settings variables cleared from the inherited environment. `pathPrefix`, when set, goes in
// front of PATH (stand-ins).
BinaryRun runKvarMain(const std::string& root,
                      const std::vector<std::pair<std::string, std::string>>& env,
                      const std::string& pathPrefix = "");

// The host name the binary will see.
std::string currentHostname();

}  // namespace kvar::testing
