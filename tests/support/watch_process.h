// kvar-main --watch as a background process of a test: started with the environment of a whole
// run, its standard error collected in a file that the test reads as it goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kvar::testing {

class WatchProcess {
  public:
    // Starts `kvar-main --watch` as runKvarMain starts a pass (refusing a non-local API); from
    // `binary` when given, else the build's.
    WatchProcess(const std::string& root,
                 const std::vector<std::pair<std::string, std::string>>& env,
                 const std::string& pathPrefix = "", const std::string& binary = "");
    // A watcher still running is killed (with its pass) and reaped.
    ~WatchProcess();
    WatchProcess(const WatchProcess&) = delete;
    WatchProcess& operator=(const WatchProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    std::string stderrText() const;
    std::vector<std::string> lines() const;

    // Waits until `done` holds (or the process ended); whether it did.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Waits until a line satisfies `match` (or the process ended); whether one did.
    bool waitForLine(const std::function<bool(const std::string&)>& match,
                     std::chrono::milliseconds timeout);
    // Waits until `n` passes have ended ("■ Проход N завершён..."); whether they did.
    bool waitForPassesEnded(int n, std::chrono::milliseconds timeout);
    // The number of passes started and ended so far.
    int passesStarted() const;
    int passesEnded() const;
    // The start lines' reasons, in order ("start", "inventory ×3", ...).
    std::vector<std::string> passReasons() const;

    void signal(int sig) const;
    // Waits for the exit; the exit status (128+N for signal N), or -1 on time-out.
    int waitExit(std::chrono::milliseconds timeout);

  private:
    pid_t pid_ = -1;
    int exitCode_ = -1;
    std::string logPath_;
};

}  // namespace kvar::testing
