#include "ports/port_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/log.h"
#include "core/plan_seam.h"

namespace kvar {

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(2);
// A port proxy in front of the server (docker's userland proxy on a published port) accepts at
// once and only then tries the server: when nothing serves behind it, it ends the accepted
// connection a moment later. A server keeps a connection that sent nothing open, waiting for a
// request. Real time, not scaled for tests: the proxy does not get faster with them.
constexpr auto kServerWait = std::chrono::milliseconds(300);

// After the connection is accepted: false when it is ended (end of stream, reset) within the
// server wait, true when it stays open or the server speaks first.
bool connectionStaysOpen(int fd) {
    auto until = std::chrono::steady_clock::now() + kServerWait;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) return true;
        char byte;
        ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return true;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return false;
    }
}

// Connects one address without blocking longer than the time left until `deadline`.
bool connectWithin(const addrinfo& ai, std::chrono::steady_clock::time_point deadline) {
    int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
    if (fd < 0) return false;
    bool ok = false;
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLOUT, 0};
            int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            int err = 0;
            socklen_t len = sizeof err;
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            break;
        }
    }
    ok = ok && connectionStaysOpen(fd);
    ::close(fd);
    return ok;
}

}  // namespace

bool checkPortListening(const std::string& host, int64_t port) {
    if (port < 0 || port > 65535) return false;
    // A plan knows the ports of the containers its recorded commands would have started.
    if (PlanSeam* plan = planSeam())
        if (std::optional<bool> listening = plan->portListening(port)) return *listening;
    // A port that does not answer keeps the pass waiting up to the time-out.
    flushLog();
    auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return false;
    bool ok = false;
    for (addrinfo* ai = list; ai != nullptr && !ok; ai = ai->ai_next) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        ok = connectWithin(*ai, deadline);
    }
    ::freeaddrinfo(list);
    return ok;
}

}  // namespace kvar
