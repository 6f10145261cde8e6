#pragma once

#include <cstdint>

namespace kvar::testing {

// Whether something accepts TCP connections on 127.0.0.1:port right now (connect, then close).
bool acceptsOnLoopback(int64_t port);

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

}  // namespace kvar::testing
