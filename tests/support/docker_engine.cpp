/*
 * Runs a private Docker engine for tests in its own mount and PID namespaces and steers it through
 * files in a temporary state directory. start(sandboxRoot) spawns docker_engine.sh under unshare,
 * waits for a ready or failed file and sets DOCKER_HOST to the engine's socket for the docker
 * commands that follow. Start-up problems are collected in error_. control() sends the script a
 * word and waits until it is acknowledged. stop() has a fixed order: environment, thaw, kill,
 * cgroups, state directory.
 */
#include "support/docker_engine.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/text_files.h"

extern char** environ;

namespace kvar::testing {

namespace {

namespace fs = std::filesystem;

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
}

// Sorting makes the result independent of the order in which docker lists things. control() uses
// only the number of lines.
std::vector<std::string> sortedLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    std::sort(out.begin(), out.end());
    return out;
}

// Removes a cgroup directory tree: only its directories can go, deepest first, once no
// process is left in them.
void removeCgroupTree(const fs::path& dir) {
    std::error_code ec;
    // A missing directory is no error: stop() tries the same name under several hierarchies, and
    // not each of them need have it.
    if (!fs::is_directory(dir, ec)) return;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.is_directory(ec) && !entry.is_symlink(ec)) removeCgroupTree(entry.path());
    // EBUSY means that processes are still leaving, so rmdir is tried up to 50 times, about a
    // second in all; another error ends the loop. A cgroup's control files cannot be unlinked and
    // vanish with their directory, hence rmdir and not remove_all.
    for (int attempt = 0; attempt < 50 && ::rmdir(dir.c_str()) != 0 && errno == EBUSY; ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

std::string testImageTarball() {
    return std::string(KVAR_BINARY_DIR) + "/kvar-test-image.tar";
}

// The network is set up in the initialiser list, before the engine is spawned. If that fails,
// nothing is started and error_ holds the reason.
DockerEngine::DockerEngine(const std::string& sandboxRoot,
                           const std::vector<std::string>& loopbackAddresses)
    : network_(loopbackAddresses) {
    if (!network_.error().empty()) {
        error_ = "private network: " + network_.error();
        return;
    }
    start(sandboxRoot);
}

void DockerEngine::start(const std::string& sandboxRoot) {
    char tmpl[] = "/tmp/kvar-engine.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        error_ = "mkdtemp failed";
        return;
    }
    // Set only once the directory exists; stop() and control() take an empty state_ to mean that
    // there is no engine directory.
    state_ = tmpl;
    std::string script = std::string(KVAR_SOURCE_DIR) + "/tests/support/docker_engine.sh";
    // --fork makes the script the first process of the new PID namespace, which stop() depends on.
    // Private propagation keeps the engine's mounts from reaching the host. The words after the
    // script are its positional arguments, so their order has to match what it reads.
    std::vector<std::string> args{
        "unshare",          "--mount", "--pid",       "--fork", "--kill-child", "--mount-proc",
        "--propagation",    "private", "--",          script,   state_,         sandboxRoot,
        testImageTarball(), kImage,    kNoServerImage};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The engine's lifeline: it reads this pipe and ends when the test process is gone, even
    // when the test is killed before its destructors run.
    int lifeline[2];
    // Close-on-exec keeps the write end out of the programs this process starts. A copy held by
    // one of them would keep the pipe open after the test process is gone.
    if (::pipe2(lifeline, O_CLOEXEC) != 0) {
        error_ = "pipe2 failed";
        return;
    }
    lifeline_ = lifeline[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, lifeline[0], STDIN_FILENO);
    std::string log = state_ + "/engine.log";
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Must follow the open above: standard error copies whatever standard output is at this
    // moment, which is now the log.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    std::vector<std::string> env{"KVAR_ENGINE_LIFELINE=stdin"};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawnp(&pid, "unshare", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(lifeline[0]);
    if (rc != 0) {
        error_ = "cannot start unshare";
        return;
    }
    // From here on stop() has a process to kill and reap.
    unsharePid_ = pid;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(state_ + "/ready")) break;
        if (fs::exists(state_ + "/failed")) {
            error_ = "engine failed: " + readText(state_ + "/failed");
            break;
        }
        int status = 0;
        // WNOHANG only looks, so the loop goes on polling. Once the process is reaped its number
        // may be reused, so it is set to -1 and stop() sends it no signal.
        if (::waitpid(unsharePid_, &status, WNOHANG) == unsharePid_) {
            unsharePid_ = -1;
            error_ = "engine ended at start: " + readText(log);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Reached with no error either on ready or at the deadline. Looking for the file again also
    // accepts an engine that became ready just after the last look.
    if (error_.empty() && !fs::exists(state_ + "/ready"))
        error_ = "engine not ready within 90 s: " + readText(log);
    if (!error_.empty()) error_ += "\n" + daemonLog();
    // Also done when the engine failed to become ready, so docker commands then go to this socket
    // and not to the machine's default engine. The early returns above leave the environment
    // untouched.
    std::vector<std::pair<std::string, std::optional<std::string>>> vars{
        {"DOCKER_HOST", "unix://" + state_ + "/docker.sock"}};
    if (const char* socket = std::getenv("KVAR_TEST_PGSOCKET"))
        vars.emplace_back("KVAR_TEST_PGHOST", socket);
    env_ = std::make_unique<EnvOverride>(std::move(vars));
}

DockerEngine::~DockerEngine() {
    stop();
}

namespace {

// Thaws every frozen cgroup of the tree: a paused container's processes ignore even SIGKILL
// until they thaw, and would hold the namespace (and the test) forever.
void thawCgroupTree(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return;
    // The first file belongs to cgroup v1 and the second to v2; whichever exists is written. A
    // group stays frozen while one above it is, so parents are thawed before their children.
    if (fs::exists(dir / "freezer.state", ec)) std::ofstream(dir / "freezer.state") << "THAWED";
    if (fs::exists(dir / "cgroup.freeze", ec)) std::ofstream(dir / "cgroup.freeze") << "0";
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.is_directory(ec) && !entry.is_symlink(ec)) thawCgroupTree(entry.path());
}

}  // namespace

void DockerEngine::stop() {
    env_.reset();
    // Read now because the file goes with the state directory at the end. The name is needed
    // twice: to thaw before the kill and to remove the groups after it.
    std::string cgroup = state_.empty() ? "" : trimmed(readText(state_ + "/cgroup-parent"));
    if (!cgroup.empty()) {
        std::error_code ec;
        // cgroup v1 mounts its controllers in separate directories here, so the name is tried
        // under each entry.
        for (const auto& hierarchy : fs::directory_iterator("/sys/fs/cgroup", ec))
            thawCgroupTree(hierarchy.path() / cgroup);
    }
    if (unsharePid_ > 0) {
        // The namespace's first process: killing it kills every process of the namespace, and
        // unshare returns only once they are all gone.
        std::string children = readText("/proc/" + std::to_string(unsharePid_) + "/task/" +
                                        std::to_string(unsharePid_) + "/children");
        // The kernel lists the child process numbers on one line, separated by spaces.
        std::istringstream in(children);
        for (pid_t child; in >> child;) ::kill(child, SIGKILL);
        int status = 0;
        if (::waitpid(unsharePid_, &status, 0) != unsharePid_) ::kill(unsharePid_, SIGKILL);
        unsharePid_ = -1;
    }
    if (lifeline_ >= 0) ::close(lifeline_);
    lifeline_ = -1;
    if (state_.empty()) return;
    // Only now, with the namespace's processes gone, can the cgroup directories be removed.
    if (!cgroup.empty()) {
        std::error_code ec;
        for (const auto& hierarchy : fs::directory_iterator("/sys/fs/cgroup", ec))
            removeCgroupTree(hierarchy.path() / cgroup);
    }
    std::error_code ec;
    fs::remove_all(state_, ec);
}

CommandResult DockerEngine::docker(const std::vector<std::string>& args) const {
    return runCommand(Command{"/usr/bin/docker", args, "", true});
}

std::string DockerEngine::inspect(const std::string& name, const std::string& format) const {
    CommandResult r = docker({"inspect", "-f", format, name});
    // A failed command gives an empty string, so a container that does not exist looks the same as
    // an empty value.
    return r.error ? std::string() : trimmed(r.output);
}

std::string DockerEngine::containerState(const std::string& name) const {
    return inspect(name, "{{.State.Status}}");
}

std::vector<std::string> DockerEngine::containerNames() const {
    CommandResult r = docker({"ps", "-a", "--format", "{{.Names}}"});
    // The failure becomes an entry of the list, so a test that expects no containers fails with
    // the reason instead of passing.
    return r.error ? std::vector<std::string>{"(docker ps failed: " + r.output + ")"}
                   : sortedLines(r.output);
}

std::vector<std::string> DockerEngine::networkNames() const {
    CommandResult r = docker({"network", "ls", "--format", "{{.Name}}"});
    if (r.error) return {"(docker network ls failed: " + r.output + ")"};
    std::vector<std::string> out;
    // Docker creates these three networks itself; what is left was made by the code under test or
    // by the test.
    for (const std::string& n : sortedLines(r.output))
        if (n != "bridge" && n != "host" && n != "none") out.push_back(n);
    return out;
}

int DockerEngine::reloads(const std::string& name) const {
    CommandResult r = docker({"logs", name});
    // The master says "signal 1 (SIGHUP) received from N, reconfiguring", then
    // "reconfiguring" alone: count the second only, once per reload.
    int n = 0;
    // The colon makes the difference: "received from 7, reconfiguring" does not match, while "1#1:
    // reconfiguring" does, so the pair of lines counts as 1.
    for (size_t at = r.output.find(": reconfiguring"); at != std::string::npos;
         at = r.output.find(": reconfiguring", at + 1))
        ++n;
    return n;
}

std::string DockerEngine::fileInContainer(const std::string& name, const std::string& path) const {
    CommandResult r =
        runCommand(Command{"/usr/bin/docker", {"exec", name, "cat", path}, "", false});
    // A missing file, a stopped container and an empty file all give an empty string.
    return r.error ? std::string() : r.output;
}

bool DockerEngine::control(const std::string& word) {
    if (state_.empty()) return false;
    // A stand-in may have sent words of its own before: this one is done when one more is.
    auto done = [&] { return sortedLines(readText(state_ + "/control.done")).size(); };
    // Has to be taken before the word is sent, or a quick acknowledgement would already be in the
    // count and the wait would run to its end. Since only the number is compared, words should be
    // sent one at a time.
    const size_t before = done();
    {
        std::ofstream fifo(state_ + "/control");
        fifo << word << "\n";
        // Flushing here brings a write error to light before the wait begins; the stream is then
        // closed at the end of the block.
        if (!fifo.flush()) return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done() > before) return true;
        if (fs::exists(state_ + "/failed")) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// This member hides the system call of the same name inside the class, so stop() has to write
// ::kill to signal a process.
bool DockerEngine::kill() {
    return control("kill");
}

// Unlike start(sandboxRoot), this spawns nothing: it sends a word to the script that is already
// running, so the namespaces and the state directory stay the same.
bool DockerEngine::start() {
    return control("start");
}

std::string DockerEngine::daemonLog() const {
    return readText(state_ + "/dockerd.log");
}

std::vector<std::pair<std::string, std::string>> statusWayEnv(StatusWay way,
                                                              const DockerEngine& engine) {
    // No entry is needed for this way: runKvarMain() already drops an inherited
    // DOCKER_STATUS_SOCKET.
    if (way == StatusWay::Commands) return {};
    return {{"DOCKER_STATUS_SOCKET", engine.socketPath()}};
}

// gtest appends this to the test name, so it may hold only letters, digits and underscores and has
// to differ for each value.
std::string statusWayName(const ::testing::TestParamInfo<StatusWay>& info) {
    return info.param == StatusWay::Commands ? "Commands" : "EngineSocket";
}

}  // namespace kvar::testing
