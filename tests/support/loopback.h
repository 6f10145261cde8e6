#pragma once

#include <cstdint>

namespace kvar::testing {

// Whether something accepts TCP connections on 127.0.0.1:port right now (connect, then close).
bool acceptsOnLoopback(int64_t port);

}  // namespace kvar::testing
