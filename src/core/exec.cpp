#include "core/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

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

// Reads both pipes until both are closed, so neither child stream can block on a full pipe.
void drain(int outFd, int errFd, std::string& out, std::string& err) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open = (outFd >= 0) + (errFd >= 0);
    char buf[65536];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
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
    drain(out.fd[0], err.fd[0], result.output, result.stderrText);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        result.error = Error("exit status " + std::to_string(WEXITSTATUS(status)));
    else if (WIFSIGNALED(status))
        result.error = Error(signalText(WTERMSIG(status)));
    return result;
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
