#pragma once

#include <cstdint>
#include <string>

namespace kvar {

// Whether a server listens on host:port: a TCP connection opens within 2 seconds and is not
// ended by the other side within the following 300 ms (a port proxy accepts for a server that
// may not be there, and ends the connection once it finds none). Nothing is sent and nothing is
// logged. Any failure (refused, time-out, a host that does not resolve, the connection ended
// or reset) gives false.
bool checkPortListening(const std::string& host, int64_t port);

}  // namespace kvar
