#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kvar::testing {

// One run of the real kvar-main binary.
struct BinaryRun {
    int exitCode = -1;
    std::string stderrText;
    std::string stdoutText;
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

// An https API origin on this machine where nothing listens (port 1 of 127.0.0.1, which no
// test server can take): every request is refused at once, without a name look-up.
inline constexpr const char* kClosedLocalAPIURL = "https://127.0.0.1:1";

// `env` with the API origin on kClosedLocalAPIURL and every wait scaled down (KVAR_TIME_SCALE),
// for runs that ask no API stub: a request fails at once and its retries take milliseconds.
// Entries already in `env` win.
std::vector<std::pair<std::string, std::string>> withClosedAPI(
    std::vector<std::pair<std::string, std::string>> env);

// The API origin the binary would use with these variables in a sandbox root: the variable
// (its first entry; an empty one means the default), else the root's env file (its last
// assignment; nothing when the file fails to parse), else the built-in default.
std::string effectiveAPIBaseURL(const std::string& root,
                                const std::vector<std::pair<std::string, std::string>>& env);

// Whether the URL's host is this machine (127.0.0.1, ::1 or localhost).
bool isLocalURL(const std::string& url);

// Runs the binary with KVAR_ROOT=root, the given extra variables, and the program's own
// settings variables cleared from the inherited environment. `pathPrefix`, when set, goes in
// front of PATH (stand-ins); `args` are the program's arguments. A run whose API origin is not
// on this machine (the default included) is not started: the test fails instead, so no test
// reaches beyond the machine.
BinaryRun runKvarMain(const std::string& root,
                      const std::vector<std::pair<std::string, std::string>>& env,
                      const std::string& pathPrefix = "",
                      const std::vector<std::string>& args = {});

// The environment of a run: the inherited one without the program's settings variables,
// `pathPrefix` in front of PATH, KVAR_ROOT=root, then `env`.
std::vector<std::string> kvarMainEnvironment(
    const std::string& root, const std::vector<std::pair<std::string, std::string>>& env,
    const std::string& pathPrefix);

// True (and the test failed) when these variables would send the binary to a non-local API.
bool refuseNonLocalAPI(const std::string& root,
                       const std::vector<std::pair<std::string, std::string>>& env);

// The log lines of a stderr text without their time stamps.
std::vector<std::string> logLines(const std::string& stderrText);

// The host name the binary will see.
std::string currentHostname();

}  // namespace kvar::testing
