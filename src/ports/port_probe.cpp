#include "ports/port_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "core/log.h"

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

using SteadyTime = std::chrono::steady_clock::time_point;

int msUntil(SteadyTime t) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(t - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

// One port of checkPortsListening: the addresses it tries in turn, as checkPortListening does,
// and where its current connection stands.
struct Probe {
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list{nullptr, &::freeaddrinfo};
    addrinfo* next = nullptr;  // the address to try after the current one
    int fd = -1;
    bool accepted = false;  // connected: now waiting out the server wait
    SteadyTime openUntil;   // end of the server wait
    bool done = false;
    bool listening = false;

    ~Probe() {
        if (fd >= 0) ::close(fd);
    }
    void finish(bool ok) {
        if (fd >= 0) ::close(fd);
        fd = -1;
        done = true;
        listening = ok;
    }
    // Starts a connection to the next address, or gives up when none is left or time is up.
    void connectNext(SteadyTime deadline) {
        if (fd >= 0) ::close(fd);
        fd = -1;
        accepted = false;
        while (next != nullptr && std::chrono::steady_clock::now() < deadline) {
            const addrinfo& ai = *next;
            next = next->ai_next;
            fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          ai.ai_protocol);
            if (fd < 0) continue;
            if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) return accept();
            if (errno == EINPROGRESS) return;
            ::close(fd);
            fd = -1;
        }
        finish(false);
    }
    void accept() {
        accepted = true;
        openUntil = std::chrono::steady_clock::now() + kServerWait;
    }
    // What poll reported for the connection (`events` 0: nothing within its time).
    void step(short events, SteadyTime deadline) {
        if (!accepted) {
            if (events == 0) {
                if (std::chrono::steady_clock::now() >= deadline) finish(false);
                return;
            }
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
                return accept();
            return connectNext(deadline);
        }
        if (events == 0) {
            if (std::chrono::steady_clock::now() >= openUntil) finish(true);
            return;
        }
        char byte;
        ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return finish(true);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        connectNext(deadline);  // ended within the server wait: the next address, as one by one
    }
};

// Probes up to a few hundred ports together (each holds a descriptor while it is probed).
void probeTogether(const std::string& host, std::vector<Probe*>& probes,
                   const std::vector<int64_t>& ports) {
    SteadyTime deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    for (size_t i = 0; i < probes.size(); ++i) {
        addrinfo* list = nullptr;
        if (::getaddrinfo(host.c_str(), std::to_string(ports[i]).c_str(), &hints, &list) != 0) {
            probes[i]->finish(false);
            continue;
        }
        probes[i]->list.reset(list);
        probes[i]->next = list;
        probes[i]->connectNext(deadline);
    }
    std::vector<pollfd> fds;
    std::vector<Probe*> waiting;
    for (;;) {
        fds.clear();
        waiting.clear();
        int timeout = -1;
        for (Probe* p : probes) {
            if (p->done) continue;
            short events = p->accepted ? short(POLLIN | POLLRDHUP) : short(POLLOUT);
            fds.push_back(pollfd{p->fd, events, 0});
            waiting.push_back(p);
            int until = msUntil(p->accepted ? p->openUntil : deadline);
            timeout = timeout < 0 ? until : std::min(timeout, until);
        }
        if (waiting.empty()) return;
        int r = ::poll(fds.data(), fds.size(), timeout);
        if (r < 0 && errno != EINTR) {
            for (Probe* p : waiting) p->finish(false);
            return;
        }
        for (size_t i = 0; i < waiting.size(); ++i)
            waiting[i]->step(r > 0 ? fds[i].revents : short(0), deadline);
    }
}

// Well under the usual limit of 1,024 open descriptors.
constexpr size_t kProbesAtOnce = 256;

}  // namespace

bool checkPortListening(const std::string& host, int64_t port) {
    if (port < 0 || port > 65535) return false;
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

std::vector<bool> checkPortsListening(const std::string& host, const std::vector<int64_t>& ports) {
    std::vector<bool> out(ports.size(), false);
    std::vector<size_t> asked;  // the ports that the host is asked about
    for (size_t i = 0; i < ports.size(); ++i) {
        if (ports[i] < 0 || ports[i] > 65535) continue;
        asked.push_back(i);
    }
    if (asked.size() == 1) {
        out[asked.front()] = checkPortListening(host, ports[asked.front()]);
        return out;
    }
    // Ports that do not answer keep the pass waiting up to the time-out.
    if (!asked.empty()) flushLog();
    for (size_t from = 0; from < asked.size(); from += kProbesAtOnce) {
        size_t count = std::min(kProbesAtOnce, asked.size() - from);
        std::vector<Probe> probes(count);
        std::vector<Probe*> batch;
        std::vector<int64_t> batchPorts;
        for (size_t k = 0; k < count; ++k) {
            batch.push_back(&probes[k]);
            batchPorts.push_back(ports[asked[from + k]]);
        }
        probeTogether(host, batch, batchPorts);
        for (size_t k = 0; k < count; ++k) out[asked[from + k]] = probes[k].listening;
    }
    return out;
}

}  // namespace kvar
