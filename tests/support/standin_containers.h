#pragma once

#include <cstdint>
#include <string>

namespace kvar::testing {

// Lays out container `n` of a client under the current KVAR_ROOT the way the container files
// do (compose file rendered by the compose template, main config, mime table, resource
// directory, log directory) and brings it up with `docker-compose -f FILE up -d` on the test's
// private engine (support/docker_engine.h) with the test image. `localPort` > 0 publishes
// 127.0.0.1:localPort to the container's port 80, where its nginx then serves. Returns an empty
// text on success, else what the start said.
std::string startStandinContainer(const std::string& clientTitle, int64_t n, int localPort = 0);

}  // namespace kvar::testing
