#pragma once

#include <cstdint>
#include <set>

namespace kvar {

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
