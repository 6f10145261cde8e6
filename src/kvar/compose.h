#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "inventory/records.h"
#include "ports/port_allocator.h"
#include "resources/resource_data.h"
#include "settings/settings.h"
#include "text/file_hash.h"

namespace kvar {

// One published port: the resource's port inside the container and the local host port.
struct SortedPortMapping {
    int64_t CustomPort = 0;
    int64_t DockerPort = 0;
};

// The values of one compose file.
struct ComposeData {
    std::string ClientTitle;
    int64_t ContainerNum = 0;
    std::string DockerImage;
    std::string KVARConfig;
    int64_t WorkerProcesses = 0;
    int64_t WorkerConnections = 0;
    bool FluentBitEnabled = false;
    int64_t FluentBitPort = 0;
    bool HasMTLS = false;
    std::vector<SortedPortMapping> SortedHTTPPorts;
    std::vector<SortedPortMapping> SortedHTTPSPorts;
    // Not a field of the data proper: the event web UI origin of the settings.
    std::string EventWebUIOrigin;
};

// Whether a custom text asks for client certificates towards the origin.
bool hasMTLSCertificates(const std::optional<std::string>& text);

// The values of container `containerNum`'s compose file; `mappings` holds the container's
// entry of each resource in resource order. Port pairs are listed by ascending local port.
ComposeData composeDataFor(const std::string& clientTitle, const ClientInfo& client,
                           int64_t containerNum, const std::vector<ResourceData>& resources,
                           const Config& cfg, const std::vector<PortMapping>& mappings);

// The environment list item "NAME=value" written so that compose reads back exactly the value:
// every "$" doubled (compose's own escape, so nothing is interpolated), and the whole item
// single-quoted with "'" doubled when YAML would misread it as a plain item: ": " or a final
// ":" (a mapping), " #" (a comment), a final blank (dropped). Any other value keeps its plain
// bytes.
std::string composeEnvironmentItem(std::string_view name, std::string_view value);

// The compose file text.
std::string renderDockerCompose(const ComposeData& data);

// Writes the compose file at `path` (a resolved path) when its content changed; returns
// whether it was written. The error is the write's (or `before`'s, see writeFileIfChanged). A
// new file is made owner-only (kCredentialFileMode less umask): it holds the connection string.
Result<bool> generateDockerCompose(const std::string& path, const std::string& clientTitle,
                                   const ClientInfo& client, int64_t containerNum,
                                   const std::vector<ResourceData>& resources, const Config& cfg,
                                   const std::vector<PortMapping>& mappings,
                                   const BeforeWrite& before = nullptr);

}  // namespace kvar
