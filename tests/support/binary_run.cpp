/*
 * Runs kvar-main as a child process in a sandbox root and captures its exit code, output and log
 * lines. runKvarMain() first works out which API origin the child would use and refuses one that
 * is not local. It then builds the environment, spawns the child, drains its standard error, reaps
 * it and reads its standard output from a memory file. The origin check and the environment
 * builder start from the same root and variables and have to agree on which source wins. The other
 * helpers prepare such runs or read their logs.
 */
#include "support/binary_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/fs.h"
#include "settings/env_file.h"
#include "settings/settings.h"

extern char** environ;

namespace kvar::testing {

namespace {

// Dropped from the inherited environment so that the shell running the tests cannot change a
// result. effectiveAPIBaseURL() relies on this too: it looks at the given variables and the env
// file, not at an inherited API_BASE_URL.
const char* kClearedVars[] = {
    "DB_USER",
    "DB_PASSWORD",
    "DB_NAME",
    "DB_PORT",
    "PRIMARY_DB_HOST",
    "SECONDARY_DB_HOST",
    "API_TOKEN",
    "WORKER_PROCESSES",
    "WORKER_CONNECTIONS",
    "DOCKER_IMAGE",
    "API_BASE_URL",
    "API_CA_FILE",
    "KVAR_ROOT",
    "KVAR_TIME_SCALE",
    "EVENT_WEB_UI_ORIGIN",
    "METRICS_DIR",
    "DOCKER_STATUS_SOCKET",
    "KVAR_PLAN",
    "WATCH_QUIET_MS",
    "WATCH_MAX_DELAY_MS",
    "WATCH_INTERVAL_SECONDS",
    "WATCH_PASS_TIMEOUT_SECONDS",
    "WATCH_POLL_MS",
    "KVAR_TIMEOUT_SCALE",
};

bool cleared(const std::string& entry) {
    for (const char* v : kClearedVars) {
        size_t n = std::strlen(v);
        // The equals sign must follow the name directly: "DB_PORT=1" matches DB_PORT, while
        // "DB_PORTS=1" does not. The size check comes before the index.
        if (entry.compare(0, n, v) == 0 && entry.size() > n && entry[n] == '=') return true;
    }
    return false;
}

// "YYYY/MM/DD HH:MM:SS " at the start of a line.
bool hasStamp(const std::string& line) {
    // Here d stands for a digit and every other character for itself. The shape is 20 characters
    // long with its final space, the same 20 that splitLines() cuts off.
    static const char shape[] = "dddd/dd/dd dd:dd:dd ";
    if (line.size() < 20) return false;
    for (size_t i = 0; i < 20; ++i) {
        bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
    }
    return true;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    // A newline at the end adds no empty line, but one in the middle does: "a\n\nb\n" gives "a",
    // "" and "b".
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        out.push_back(hasStamp(line) ? line.substr(20) : line);
        start = end + 1;
    }
    return out;
}

}  // namespace

std::vector<std::string> logLines(const std::string& stderrText) {
    return splitLines(stderrText);
}

bool BinaryRun::has(const std::string& line) const {
    return indexOf(line) >= 0;
}

int BinaryRun::indexOf(const std::string& line) const {
    auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
}

SandboxRoot::SandboxRoot() {
    char tmpl[] = "/tmp/kvar-root.XXXXXX";
    path_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(path_ + "/var/lock");
    std::filesystem::create_directories(path_ + "/etc/tirel");
}

SandboxRoot::~SandboxRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string currentHostname() {
    // Zero-filled, with the last byte kept out of the call, so the name is terminated even when it
    // is cut short.
    char buf[256] = {};
    ::gethostname(buf, sizeof buf - 1);
    return buf;
}

std::vector<std::pair<std::string, std::string>> withClosedAPI(
    std::vector<std::pair<std::string, std::string>> env) {
    // Appended: of two equal names the binary's getenv finds the first, the caller's.
    env.emplace_back("API_BASE_URL", kClosedLocalAPIURL);
    env.emplace_back("KVAR_TIME_SCALE", "0.001");
    return env;
}

std::string effectiveAPIBaseURL(const std::string& root,
                                const std::vector<std::pair<std::string, std::string>>& env) {
    // The environment wins, even when empty (then the file is not read for it and the default
    // counts); of two equal names getenv finds the first.
    for (const auto& [k, v] : env)
        if (k == "API_BASE_URL") return v.empty() ? std::string(kDefaultAPIBaseURL) : v;
    std::string fromFile;
    // A file that cannot be read or parsed leaves fromFile empty, which leads to the default.
    // Within the file each assignment overwrites the one before, so the last one counts.
    if (Result<std::string> text = readFile(root + std::string(kEnvFilePath)))
        if (Result<EnvAssignments> vars = parseEnvFile(*text))
            for (const auto& [name, value] : *vars)
                if (name == "API_BASE_URL") fromFile = value;
    return fromFile.empty() ? std::string(kDefaultAPIBaseURL) : fromFile;
}

bool isLocalURL(const std::string& url) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) return false;
    std::string authority = url.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // User information ends at the last '@': "user@localhost:8443" becomes "localhost:8443", and
    // the port is cut off below.
    if (size_t at = authority.rfind('@'); at != std::string::npos)
        authority = authority.substr(at + 1);
    std::string host;
    if (authority.starts_with("[")) {
        // An IPv6 address contains colons itself, so it is taken from between the brackets:
        // "[::1]:443" gives "::1". Without a closing bracket the URL counts as not local.
        size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        host = authority.substr(1, close - 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    // Host names ignore case. The unsigned char parameter keeps tolower away from negative values,
    // for which it is undefined.
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The whole host is compared, so "localhost.example.com" is refused.
    return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

bool refuseNonLocalAPI(const std::string& root,
                       const std::vector<std::pair<std::string, std::string>>& env) {
    std::string api = effectiveAPIBaseURL(root, env);
    if (isLocalURL(api)) return false;
    ADD_FAILURE() << "refusing to run kvar-main with the API origin " << api
                  << ": a test must not reach beyond this machine (use kClosedLocalAPIURL "
                     "or a local stub)";
    return true;
}

std::vector<std::string> kvarMainEnvironment(
    const std::string& root, const std::vector<std::pair<std::string, std::string>>& env,
    const std::string& pathPrefix) {
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        if (cleared(entry)) continue;
        // With the prefix "/tmp/bin", "PATH=/usr/bin" becomes "PATH=/tmp/bin:/usr/bin", so
        // programs in the prefix are found first.
        if (!pathPrefix.empty() && entry.rfind("PATH=", 0) == 0)
            entry = "PATH=" + pathPrefix + ":" + entry.substr(5);
        entries.push_back(entry);
    }
    // The order decides between equal names, since getenv takes the first: KVAR_ROOT stands before
    // env and cannot be replaced by it, and an entry of env overrides an inherited variable only
    // if cleared() dropped that one.
    entries.push_back("KVAR_ROOT=" + root);
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    return entries;
}

BinaryRun runKvarMain(const std::string& root,
                      const std::vector<std::pair<std::string, std::string>>& env,
                      const std::string& pathPrefix, const std::vector<std::string>& args) {
    // A refused run keeps exit code -1 and has no log lines; its stderrText says why.
    if (refuseNonLocalAPI(root, env)) {
        BinaryRun refused;
        refused.stderrText = "not started: API origin is not local\n";
        return refused;
    }
    std::vector<std::string> entries = kvarMainEnvironment(root, env, pathPrefix);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    // Close-on-exec drops the original descriptors in the child, while the copies made by dup2
    // stay open. No spare write end is left to hold back the end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    // Standard output goes to a file in memory, read after the exit: two pipes read one after
    // the other could each wait for the other.
    int out = ::memfd_create("kvar-main-stdout", MFD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Reading standard input gives end of file at once, so a run cannot wait for a terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    std::string binary = std::string(KVAR_BINARY_DIR) + "/kvar-main";
    std::vector<std::string> words{binary};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    BinaryRun run;
    if (rc != 0) {
        ::close(fds[0]);
        if (out >= 0) ::close(out);
        return run;
    }
    char buf[65536];
    ssize_t n;
    // Ends when the last write end is closed, which is why the parent has closed its own by now.
    // It comes before waitpid because a child blocked on a full pipe would never exit.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        run.stderrText.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal is reported the way a shell does it: SIGKILL, number 9, gives 137.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (out >= 0) {
        off_t at = 0;
        // The child shares this file's offset and leaves it behind its last write, so a plain read
        // would start there. pread takes its own position, from 0.
        while ((n = ::pread(out, buf, sizeof buf, at)) > 0) {
            run.stdoutText.append(buf, static_cast<size_t>(n));
            at += n;
        }
        ::close(out);
    }
    run.lines = splitLines(run.stderrText);
    return run;
}

}  // namespace kvar::testing
