#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kvar {

// What the engine says of one container, by its exact docker container name.
struct ContainerStatus {
    bool exists = false;   // docker knows the container, in any state
    bool running = false;  // plain `docker ps` lists it (paused and restarting ones too)
    bool operator==(const ContainerStatus&) const = default;
};

// Every container of the engine by each of its names.
using ContainerListing = std::map<std::string, ContainerStatus, std::less<>>;

// The output of `docker ps -a --format '{{.Names}}\t{{.State}}'`: one line per container, its
// names (joined by commas; names never hold one) and its state. A line without a tab is an error.
Result<ContainerListing> parseDockerPsListing(std::string_view text);

// The body of the engine's GET /containers/json?all=1: a list of objects, each with its names
// (with a leading slash) and its state. Anything else is an error.
Result<ContainerListing> parseEngineListing(std::string_view body);

// Host port -> the name of the container that publishes it.
using PublishedPorts = std::map<int64_t, std::string, std::less<>>;

// The output of `docker ps --format '{{.Names}}\t{{.Ports}}'`: per line the names and the
// published ports ("127.0.0.1:18000->80/tcp, 443/tcp"); a port without a host side is left out.
PublishedPorts parseDockerPsPorts(std::string_view text);

// The body of the engine's GET /containers/json: each container's "Ports" list, whose entries
// with a "PublicPort" are published on the host. Anything else is an error.
Result<PublishedPorts> parseEnginePorts(std::string_view body);

}  // namespace kvar
