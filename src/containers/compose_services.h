#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvar {

// What a compose file starts: its container and the local host ports it publishes.
struct ComposeService {
    std::string container;
    std::vector<int64_t> localPorts;
};

// The compose writer keeps, for the run, the service of every compose file it wrote or found
// unchanged, from the data it wrote the file with, so that whoever needs to know what a compose
// command starts does not read the file's text back. `composeFile` is the resolved path.
void noteComposeService(const std::string& composeFile, ComposeService service);

// The service noted for the compose file in this run, or nullopt when the writer did not see it.
std::optional<ComposeService> composeService(const std::string& composeFile);

// The service of a compose file as it stands on the host, for a container that an earlier pass
// started from it: only its text, read past a plan's overlay, tells which container it starts
// and which ports that container holds. nullopt when the file names no container.
std::optional<ComposeService> hostComposeService(const std::string& composeFile);

}  // namespace kvar
