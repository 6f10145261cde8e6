#include "support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

extern char** environ;

namespace kvar::testing {

bool acceptsOnLoopback(int64_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the handshake for a listening socket by itself, so success means that
    // something listens, not that it serves.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

std::string httpStatusOnLoopback(int64_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    // Five seconds for each blocking call, so a listener that stays silent ends in an empty result
    // instead of a hang.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // No Host header: a proxy answers 400 at once, before it would reach for any origin.
        const std::string get = "GET / HTTP/1.1\r\n\r\n";
        // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise
        // SIGPIPE could end the test program.
        if (::send(fd, get.data(), get.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(get.size())) {
            char buf[512];
            ssize_t n;
            // The status line may arrive in pieces. Reading stops at its newline, when the peer
            // closes, or at the time limit.
            while (answer.find('\n') == std::string::npos &&
                   (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
                answer.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    // "HTTP/1.1 400 Bad Request\r\n" yields "HTTP/1.1 400 Bad Request"; an answer without a line
    // end yields an empty text.
    size_t eol = answer.find_first_of("\r\n");
    return eol == std::string::npos ? "" : answer.substr(0, eol);
}

// Nothing accepts the connections, they just wait in the backlog. acceptsOnLoopback() is therefore
// true for this port, while httpStatusOnLoopback() runs into its receive limit and returns an
// empty text.
LoopbackPortHolder::LoopbackPortHolder(int64_t port)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Lets bind succeed while old connections on the port are still in TIME_WAIT; another active
    // listener still makes it fail.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
}

LoopbackPortHolder::~LoopbackPortHolder() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

bool allAccept(const std::vector<int64_t>& ports) {
    for (int64_t p : ports)
        if (!acceptsOnLoopback(p)) return false;
    return true;
}

}  // namespace

OrphanEngineProxies::OrphanEngineProxies(const std::vector<int64_t>& ports) {
    for (int64_t port : ports) {
        std::vector<std::string> args{"/usr/sbin/docker-proxy",
                                      "-proto",
                                      "tcp",
                                      "-host-ip",
                                      "127.0.0.1",
                                      "-host-port",
                                      std::to_string(port),
                                      "-container-ip",
                                      "172.17.0.250",
                                      "-container-port",
                                      "80"};
        // These pointers lead into the strings of args, which must stay unchanged until the spawn
        // is done.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptor 3 is where the proxy tells its parent that it listens; its complaints about
        // the missing container go nowhere.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 3, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        // A pid is kept only after a successful spawn. A stored -1 would make the destructor's
        // kill signal every process it may reach.
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
            pids_.push_back(pid);
        posix_spawn_file_actions_destroy(&actions);
    }
    // Waits up to five seconds (250 times 20 ms) for the proxies to listen.
    for (int i = 0; i < 250 && !allAccept(ports); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The count catches a proxy that could not be spawned even if something else accepts on its
    // port.
    ok_ = pids_.size() == ports.size() && allAccept(ports);
}

OrphanEngineProxies::~OrphanEngineProxies() {
    // Waiting for the killed process reaps it and ensures that its listening socket is closed when
    // the destructor returns.
    for (pid_t pid : pids_) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

}  // namespace kvar::testing
