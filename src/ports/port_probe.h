#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvar {

// Whether a server listens on host:port: a TCP connection opens within 2 seconds and is not
// ended by the other side within the following 300 ms (a port proxy accepts for a server that
// may not be there, and ends the connection once it finds none). Nothing is sent and nothing is
// logged. Any failure (refused, time-out, a host that does not resolve, the connection ended
// or reset) gives false.
bool checkPortListening(const std::string& host, int64_t port);

// checkPortListening of every port at once: the connections are opened together and each is
// judged by the same rule, so the answers come within about 2.3 seconds however many ports there
// are. The answers follow the order of `ports`; a single port is asked exactly as
// checkPortListening asks it.
std::vector<bool> checkPortsListening(const std::string& host, const std::vector<int64_t>& ports);

}  // namespace kvar
