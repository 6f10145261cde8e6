#include "watch/pass_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/format.h"
#include "watch/watched_pass.h"

namespace kvar {

Result<PassProcess> spawnPass(const std::string& program, const std::vector<std::string>& env) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return std::unexpected(Error::fromErrno("socketpair", "", errno));
    // Everything the child needs is made before the fork: after it, only calls that are safe
    // there.
    std::vector<std::string> words = env;
    words.push_back(strf("%s=%d", kTakeDownFdVariable, pair[1]));
    std::vector<char*> envp;
    for (std::string& e : words) envp.push_back(e.data());
    envp.push_back(nullptr);
    char name[] = "kvar-main";
    char* argv[] = {name, nullptr};
    const std::string failed = strf("exec %s: ", program);
    pid_t watcher = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        // The pass ends with the watcher; a watcher already gone is not waited for.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != watcher) ::_exit(1);
        // The pass starts as a scheduler's start would: default signal actions, nothing blocked.
        for (int sig : {SIGTERM, SIGINT, SIGCHLD, SIGPIPE}) ::signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::fcntl(pair[1], F_SETFD, 0);
        ::execve(program.c_str(), argv, envp.data());
        // The path is gone for a moment (an upgrade between its rename and ours): the image
        // the watcher runs is as good.
        if (errno == ENOENT) ::execve("/proc/self/exe", argv, envp.data());
        const char* why = std::strerror(errno);
        [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, failed.data(), failed.size());
        n = ::write(STDERR_FILENO, why, std::strlen(why));
        n = ::write(STDERR_FILENO, "\n", 1);
        ::_exit(127);
    }
    int err = errno;
    ::close(pair[1]);
    if (pid < 0) {
        ::close(pair[0]);
        return std::unexpected(Error::fromErrno("fork", "", err));
    }
    // Also here, so that no signal to the group can come before the child has made it.
    ::setpgid(pid, pid);
    ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    return PassProcess{pid, pair[0]};
}

void signalPassGroup(pid_t pass, int sig) {
    if (pass > 0) ::kill(-pass, sig);
}

}  // namespace kvar
