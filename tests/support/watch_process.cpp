/*
 * Starts kvar-main --watch in the background and follows it through its log file. Standard error
 * goes to watch.log under the root, and the queries on passes read that file afresh and pick lines
 * by their opening text. waitFor and waitExit poll with waitpid and store the exit status in
 * exitCode_ once the child is reaped; from then on the pid is not signalled or waited for again.
 */
#include "support/watch_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/binary_run.h"

namespace kvar::testing {

namespace {

constexpr std::string_view kStarted = "▶ Проход ";
constexpr std::string_view kEnded = "■ Проход ";

}  // namespace

WatchProcess::WatchProcess(const std::string& root,
                           const std::vector<std::pair<std::string, std::string>>& env,
                           const std::string& pathPrefix, const std::string& program) {
    // Refused: pid_ stays -1, so started() is false and the destructor has nothing to kill.
    if (refuseNonLocalAPI(root, env)) return;
    std::vector<std::string> entries = kvarMainEnvironment(root, env, pathPrefix);
    // envp points into the strings of entries, which must stay unchanged until the spawn; argv
    // depends on words in the same way.
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    logPath_ = root + "/watch.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // O_TRUNC drops the log of an earlier watcher on the same root, so pass counts begin at zero.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    std::string binary = program.empty() ? std::string(KVAR_BINARY_DIR) + "/kvar-main" : program;
    std::vector<std::string> words{binary, "--watch"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // posix_spawn takes a path and doesn't search PATH. On failure pid_ may hold anything, hence
    // the reset.
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

WatchProcess::~WatchProcess() {
    // Once reaped, the pid may belong to another process, so it must not be signalled.
    if (pid_ > 0 && exitCode_ < 0) {
        // The pass, if one runs, is the watcher's only child that outlives it.
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string WatchProcess::stderrText() const {
    std::ifstream in(logPath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> WatchProcess::lines() const {
    return logLines(stderrText());
}

bool WatchProcess::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        int status = 0;
        // waitpid gives 0 while the child runs. A child killed by SIGKILL (9) is stored as 137.
        if (exitCode_ < 0 && pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_)
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // The process may have written its last lines after the check above, so done gets a final
        // look.
        if (exitCode_ >= 0) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool WatchProcess::waitForLine(const std::function<bool(const std::string&)>& match,
                               std::chrono::milliseconds timeout) {
    return waitFor(
        [&] {
            for (const std::string& l : lines())
                if (match(l)) return true;
            return false;
        },
        timeout);
}

int WatchProcess::passesStarted() const {
    int n = 0;
    for (const std::string& l : lines()) n += l.starts_with(kStarted);
    return n;
}

int WatchProcess::passesEnded() const {
    int n = 0;
    for (const std::string& l : lines()) n += l.starts_with(kEnded);
    return n;
}

std::vector<std::string> WatchProcess::passReasons() const {
    std::vector<std::string> out;
    for (const std::string& l : lines()) {
        if (!l.starts_with(kStarted)) continue;
        // Both find and strlen count bytes, so the Cyrillic marker is skipped whole: "▶ Проход 2
        // запущен: start" gives "start". A line without it is kept entire.
        size_t at = l.find(" запущен: ");
        out.push_back(at == std::string::npos ? l : l.substr(at + std::strlen(" запущен: ")));
    }
    return out;
}

bool WatchProcess::waitForPassesEnded(int n, std::chrono::milliseconds timeout) {
    return waitFor([&] { return passesEnded() >= n; }, timeout);
}

void WatchProcess::signal(int sig) const {
    if (pid_ > 0 && exitCode_ < 0) ::kill(pid_, sig);
}

int WatchProcess::waitExit(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    // Skipped when waitFor has already reaped the child: its stored status is returned at once. A
    // watcher that never started gives -1.
    while (exitCode_ < 0 && pid_ > 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= until) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return exitCode_;
}

}  // namespace kvar::testing
