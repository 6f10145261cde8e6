#include "core/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "core/clock.h"
#include "core/log.h"

extern char** environ;

namespace kvar {

namespace {

SpawnRunner realRunner;
CommandRunner* currentRunner = &realRunner;

std::string signalText(int sig) {
    std::string s = strsignal(sig);
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return "signal: " + s;
}

using steady = std::chrono::steady_clock;

// The command's pipes and process while it runs. The end of the process is seen through a
// process descriptor where the kernel gives one, so that a wait on it costs no time.
struct Running {
    pid_t pid = -1;
    pollfd fds[3];  // stdout, stderr, the process
    std::string* sinks[2];
    int open = 0;  // pipes not yet at their end
    bool exited = false;
    int status = 0;

    Running(pid_t p, int outFd, int errFd, std::string& out, std::string& err)
        : pid(p),
          fds{{outFd, POLLIN, 0},
              {errFd, POLLIN, 0},
              {static_cast<int>(::syscall(SYS_pidfd_open, p, 0)), POLLIN, 0}},
          sinks{&out, &err} {
        open = (outFd >= 0) + (errFd >= 0);
    }
    ~Running() {
        closePipes();
        if (fds[2].fd >= 0) ::close(fds[2].fd);
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    void reap() {
        if (exited) return;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r != pid && !(r < 0 && errno == ECHILD)) return;
        exited = true;
        // An ended process stays readable: no longer waited on.
        if (fds[2].fd >= 0) ::close(fds[2].fd), fds[2].fd = -1;
    }

    void readReady() {
        char buf[65536];
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0) continue;
            ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[k]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[k].fd);
                fds[k].fd = -1;
                --open;
            }
        }
    }

    // Reads both pipes (so neither stream can block the command on a full pipe) until the
    // command has ended, and its pipes too when `wholeOutput`, or until `until`. Returns whether
    // that came first.
    bool waitUntil(steady::time_point until, bool wholeOutput) {
        for (;;) {
            reap();
            if (exited && (open == 0 || !wholeOutput)) return true;
            auto left = std::chrono::ceil<std::chrono::milliseconds>(until - steady::now());
            if (left.count() <= 0) return false;
            // Without a process descriptor the end is looked for every few milliseconds
            // whenever the pipes cannot tell it.
            bool endSeen = fds[2].fd >= 0 || exited || (open > 0 && wholeOutput);
            int64_t waitMs = std::min<int64_t>(left.count(), endSeen ? 3600000 : 10);
            int n = ::poll(fds, 3, static_cast<int>(waitMs));
            if (n > 0)
                readReady();
            else if (n < 0 && errno != EINTR)
                closePipes();  // nothing more can be read; the end is what is left to wait for
        }
    }

    void closePipes() {
        for (int k = 0; k < 2; ++k)
            if (fds[k].fd >= 0) ::close(fds[k].fd), fds[k].fd = -1;
        open = 0;
    }
};

bool plainWord(const std::string& w) {
    return !w.empty() && std::all_of(w.begin(), w.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 ||
               std::string_view("_./:=@%+,-").find(static_cast<char>(c)) != std::string_view::npos;
    });
}

std::string shellWord(const std::string& w) {
    if (plainWord(w)) return w;
    std::string out = "'";
    for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct Pipe {
    int fd[2] = {-1, -1};
    bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
    void closeAll() {
        for (int& f : fd)
            if (f >= 0) ::close(f), f = -1;
    }
};

}  // namespace

CommandResult SpawnRunner::run(const Command& cmd) {
    CommandResult result;
    Pipe out, err;
    if (!out.open() || (!cmd.mergeStderr && !err.open())) {
        result.error = Error::fromErrno("pipe", "", errno);
        out.closeAll();
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, cmd.mergeStderr ? out.fd[1] : err.fd[1],
                                     STDERR_FILENO);
    if (!cmd.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.workDir.c_str());

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(cmd.program.c_str()));
    for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, cmd.program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out.fd[1]);
    out.fd[1] = -1;
    if (err.fd[1] >= 0) ::close(err.fd[1]), err.fd[1] = -1;
    if (rc != 0) {
        out.closeAll();
        err.closeAll();
        if (rc == ENOENT && cmd.program.find('/') == std::string::npos)
            result.error =
                Error("exec: \"" + cmd.program + "\": executable file not found in $PATH");
        else
            result.error = Error::fromErrno("fork/exec", cmd.program, rc);
        return result;
    }
    Running child(pid, out.fd[0], err.fd[0], result.output, result.stderrText);
    const std::chrono::milliseconds timeout = scaledTimeout(cmd.timeout);
    // A command that ended in time but left something behind that holds its output open is
    // not stopped: its own end is what counts.
    if (!child.waitUntil(steady::now() + timeout, true) && !child.exited) {
        klog("⚠ Команда не завершилась за %s с, останавливаю её (SIGTERM): %s",
             secondsText(timeout), commandLine(cmd));
        ::kill(pid, SIGTERM);
        const std::chrono::milliseconds grace = scaledTimeout(kCommandKillGrace);
        if (!child.waitUntil(steady::now() + grace, false)) {
            klog("⚠ Команда не остановилась за %s с после SIGTERM, SIGKILL: %s", secondsText(grace),
                 commandLine(cmd));
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &child.status, 0) < 0 && errno == EINTR) {
            }
        }
        child.closePipes();
        result.error = Error("превышено время ожидания " + secondsText(timeout) + " с");
        result.timedOut = true;
        return result;
    }
    child.closePipes();
    int status = child.status;
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        result.error = Error("exit status " + std::to_string(WEXITSTATUS(status)));
    else if (WIFSIGNALED(status))
        result.error = Error(signalText(WTERMSIG(status)));
    return result;
}

std::string commandLine(const Command& cmd) {
    std::string out;
    if (!cmd.workDir.empty()) out = "cd " + shellWord(cmd.workDir) + " && ";
    out += shellWord(cmd.program);
    for (const std::string& a : cmd.args) out += " " + shellWord(a);
    return out;
}

CommandResult runCommand(const Command& cmd) {
    // The log shows every step up to the command before the command can take its time.
    flushLog();
    return currentRunner->run(cmd);
}

CommandRunner* setCommandRunner(CommandRunner* runner) {
    CommandRunner* old = currentRunner;
    currentRunner = runner ? runner : &realRunner;
    return old;
}

}  // namespace kvar
