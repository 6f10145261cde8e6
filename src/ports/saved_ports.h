#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "inventory/records.h"
#include "ports/port_allocator.h"
#include "resources/resource_data.h"

namespace kvar {

// One resource's ports as a container's ".ports.json" keeps them.
struct SavedResourcePorts {
    int64_t L7ResourceID = 0;               // "l7resourceid"
    std::map<int64_t, int64_t> HTTPPorts;   // "http_ports"
    std::map<int64_t, int64_t> HTTPSPorts;  // "https_ports"

    bool operator==(const SavedResourcePorts&) const = default;
};

// The whole ".ports.json" of one container.
struct SavedContainerPorts {
    int64_t ContainerNum = 0;                   // "container_num": written, ignored on reading
    std::vector<SavedResourcePorts> Resources;  // "resources", in the client's resource order

    bool operator==(const SavedContainerPorts&) const = default;
};

// A container's directory (a host path, not yet resolved): "/home/install/kvar", the client,
// and "%s-kvar-agent%03d". The saved port map and the compose file live there.
std::string containerDirectory(std::string_view clientTitle, int64_t containerNum);

// The file text: two-space indentation, record keys in the order above, port-map keys in byte
// order of their decimal text, no trailing newline.
std::string renderSavedPorts(const SavedContainerPorts& saved);

// Reads a file text. Keys match without regard to letter case, others are ignored, missing
// keys and null leave zero values. A port-map key that is not a decimal integer, or any value
// of the wrong type, fails the whole text; the error is the parser's.
Result<SavedContainerPorts> parseSavedPorts(std::string_view text);

// Writes `containerDir`/.ports.json whole or not at all (a temporary file in the same directory,
// synced, then renamed over the old one; mode 0644) with the container's entry of each
// resource; resources past the end of `mappings` are left out. On a failure the old file stays
// as it was and no temporary file is left.
// `containerDir` is a resolved path. Errors: "ошибка сериализации портов: %w",
// "ошибка записи файла портов: %w".
Status saveContainerPorts(const std::string& containerDir, int64_t containerNum,
                          const std::vector<ResourceData>& resources,
                          const std::vector<PortMapping>& mappings);

// Whether a saved map fits a custom port list: the map's keys are exactly the distinct ports
// of the list, in any order. A list that repeats a port still fits, so its client keeps its
// ports from run to run.
bool portsMatch(const std::map<int64_t, int64_t>& saved, const std::vector<int64_t>& ports);

// The saved mappings of one container, in resource order, when its ".ports.json" still fits
// the current resources (same count, same ids in the same order, same custom ports); nullopt
// otherwise, after a warning line for every refusal except an unreadable file.
// `containerDir` is a resolved path.
std::optional<std::vector<PortMapping>> loadContainerPorts(
    const std::string& containerDir, const std::vector<ResourceData>& resources);

// The client's port plan: the saved maps when every container 1..ContainersCount has a fitting
// file and there is at least one resource; otherwise a fresh allocation for all containers.
// The only error is the allocator's.
Result<PortPlan> resolvePortsForClient(const std::vector<ResourceData>& resources,
                                       PortAllocator& allocator, const ClientInfo& client);

}  // namespace kvar
