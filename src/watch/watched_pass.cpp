#include "watch/watched_pass.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace kvar {

namespace {

int g_takeDownFd = -1;

// The group leader's SIGTERM: once to the rest of its group (the leader ignores its own copy),
// then the default action, as if no handler were there.
void forwardTermToGroup(int) {
    int saved = errno;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGTERM, &ignore, nullptr);
    ::kill(0, SIGTERM);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGTERM, &dfl, nullptr);
    // Blocked while this handler runs: delivered, with the default action, as it returns.
    ::raise(SIGTERM);
    errno = saved;
}

void adoptTakeDownChannel() {
    const char* v = std::getenv(kTakeDownFdVariable);
    if (v == nullptr) return;
    std::string_view s(v);
    int fd = -1;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), fd);
    ::unsetenv(kTakeDownFdVariable);
    if (ec != std::errc() || end != s.data() + s.size() || fd <= STDERR_FILENO) return;
    // Only the socket the watcher handed over is taken; anything else is left be.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    g_takeDownFd = fd;
}

}  // namespace

void prepareWatchedPass() {
    adoptTakeDownChannel();
    if (::getpgrp() != ::getpid()) return;
    struct sigaction sa {};
    sa.sa_handler = forwardTermToGroup;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
}

void noteOwnTakeDown(const std::string& container) {
    if (g_takeDownFd < 0 || container.empty() || container.find('\n') != std::string::npos) return;
    std::string line = container + "\n";
    // A watcher that is gone neither raises SIGPIPE here nor holds the pass up.
    for (;;) {
        ssize_t n = ::send(g_takeDownFd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            ::close(g_takeDownFd);
            g_takeDownFd = -1;
        }
        return;
    }
}

}  // namespace kvar
