#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace kvar {

// One container's local ports for one resource: custom (public) port -> local port on
// 127.0.0.1, separately for plain HTTP and for HTTPS.
struct PortMapping {
    std::map<int64_t, int64_t> HTTPPorts;
    std::map<int64_t, int64_t> HTTPSPorts;

    bool operator==(const PortMapping&) const = default;
};

// One client's ports: L7ResourceID -> one PortMapping per container, in container order.
using PortPlan = std::map<int64_t, std::vector<PortMapping>>;

// The run's record of local ports handed out, shared by every client of the run so that no
// port goes to two clients. Allocation itself arrives with the container vendor.
class PortAllocator {
  public:
    bool isAllocated(int64_t port) const { return allocated_.count(port) != 0; }
    void markAllocated(int64_t port) { allocated_.insert(port); }

  private:
    std::set<int64_t> allocated_;
};

// An allocator with an empty set of handed-out ports.
inline PortAllocator NewPortAllocator() {
    return PortAllocator();
}

}  // namespace kvar
