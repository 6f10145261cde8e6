#pragma once

#include <cstdint>
#include <string>

namespace kvar {

// Whether a TCP connection to host:port can be opened within 2 seconds. The connection is
// closed at once; nothing is sent and nothing is logged. Any failure (refused, time-out, a
// host that does not resolve) gives false.
bool checkPortListening(const std::string& host, int64_t port);

}  // namespace kvar
