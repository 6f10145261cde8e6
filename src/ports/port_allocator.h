#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "resources/resource_data.h"

namespace kvar {

// The local port ranges that containers publish on 127.0.0.1 (both bounds inclusive).
inline constexpr int64_t kHTTPPortFirst = 18000;
inline constexpr int64_t kHTTPPortLast = 20999;
inline constexpr int64_t kHTTPSPortFirst = 21000;
inline constexpr int64_t kHTTPSPortLast = 23999;

// One container's local ports for one resource: custom (input) port -> local port.
struct PortMapping {
    std::map<int64_t, int64_t> HTTPPorts;
    std::map<int64_t, int64_t> HTTPSPorts;

    bool operator==(const PortMapping&) const = default;
};

// One client's ports: L7ResourceID -> one PortMapping per container, entry 0 for container 1.
using PortPlan = std::map<int64_t, std::vector<PortMapping>>;

// The ports of both ranges found in the output of `ss -tuln`: the port of the fifth field of
// every line (the local address), when it lies in 18000..23999. Lines that cannot be read,
// the header included, are ignored. Pure, so it can be checked on any text.
std::set<int64_t> parseUsedPorts(std::string_view ssOutput);

// The ports of both ranges that the host's sockets occupy now, read from the real `ss -tuln`.
// Error "ошибка выполнения ss: %w" when ss cannot run or exits non-zero.
Result<std::set<int64_t>> getUsedPorts();

// Who listens on each port of both ranges, from the output of `ss -ltnp`: the name of the first
// process of the line's Process field (users:(("docker-proxy",pid=..,fd=..))), empty when ss
// could not tell. Lines that cannot be read are ignored. Pure, so it can be checked on any text.
std::map<int64_t, std::string> parsePortHolders(std::string_view ssOutput);

// The listening holders of both ranges now, read from the real `ss -ltnp`. Error "ошибка
// выполнения ss: %w" when ss cannot run or exits non-zero.
Result<std::map<int64_t, std::string>> getPortHolders();

// The run's allocator. The run makes exactly one and hands it to every client, so a port
// handed out to one client is never handed to another in the same run, even before any
// container listens on it. `allocatedPorts` only grows; nothing of it is saved.
class PortAllocator {
  public:
    // Fresh local ports for every resource and container: resource by resource, within a
    // resource container by container, within a container first the HTTP then the HTTPS
    // ports in custom-list order, rising in each range and skipping ports in use or handed out
    // before. Ports are recorded as they are handed out and stay recorded when the call fails
    // later. Errors: "ошибка получения занятых портов: %w" and the exhaustion errors of either
    // range. Logs one line per resource.
    Result<PortPlan> allocatePortsForResources(const std::vector<ResourceData>& resources,
                                               int64_t containersCount);

    // Fresh local ports for one container of a client, by the same rules (not in use, not
    // handed out before in this run) and also none of `avoid` (the client's other ports, ports
    // that are held): one PortMapping per resource in list order. Errors as above.
    Result<std::vector<PortMapping>> allocateContainerPorts(
        const std::vector<ResourceData>& resources, const std::set<int64_t>& avoid);

    // Every port this allocator handed out during the run.
    const std::set<int64_t>& allocatedPorts() const { return allocatedPorts_; }
    bool isAllocated(int64_t port) const { return allocatedPorts_.count(port) != 0; }

  private:
    std::set<int64_t> allocatedPorts_;
};

// An allocator with an empty set of handed-out ports.
inline PortAllocator NewPortAllocator() {
    return PortAllocator();
}

}  // namespace kvar
