#pragma once

#include <cstdint>
#include <string>

namespace kvar::testing {

// Lays out container `n` of a client under the current KVAR_ROOT the way the container files
// do (compose file rendered by the compose template, main config, mime table, resource
// directory, log directory) and brings it up with `docker-compose -f FILE up -d`, which must be
// the stand-in (first on PATH). `localPort` > 0 publishes 127.0.0.1:localPort to port 80, so a
// listener runs while the container does. Returns an empty text on success, else what the
// start said.
std::string startStandinContainer(const std::string& clientTitle, int64_t n, int localPort = 0);

}  // namespace kvar::testing
