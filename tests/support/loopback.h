#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kvar::testing {

// Whether something accepts TCP connections on 127.0.0.1:port right now (connect, then close).
bool acceptsOnLoopback(int64_t port);

// The first line that an HTTP server on 127.0.0.1:port answers a GET without a Host header with
// ("HTTP/1.1 400 Bad Request", from a TLS port too), within 5 seconds; empty when nothing answers.
// A port proxy left without its container accepts and then closes without a word, so only a server
// behind the port gives a line.
std::string httpStatusOnLoopback(int64_t port);

// A TCP listener on 127.0.0.1:port held by the test itself while it lives, like another process
// that keeps the port.
class LoopbackPortHolder {
  public:
    explicit LoopbackPortHolder(int64_t port);
    ~LoopbackPortHolder();
    LoopbackPortHolder(const LoopbackPortHolder&) = delete;
    LoopbackPortHolder& operator=(const LoopbackPortHolder&) = delete;
    bool ok() const { return ok_; }

  private:
    int fd_;
    bool ok_ = false;
};

// The engine's own port proxy (/usr/sbin/docker-proxy) on 127.0.0.1 for each of `ports`, for no
// container: what an engine that crashed during a start may bring back on its restart for the
// half-started container. Ended (by their ids) when the object goes.
class OrphanEngineProxies {
  public:
    explicit OrphanEngineProxies(const std::vector<int64_t>& ports);
    ~OrphanEngineProxies();
    OrphanEngineProxies(const OrphanEngineProxies&) = delete;
    OrphanEngineProxies& operator=(const OrphanEngineProxies&) = delete;
    // Every proxy listens.
    bool ok() const { return ok_; }

  private:
    std::vector<pid_t> pids_;
    bool ok_ = false;
};

}  // namespace kvar::testing
