/*
 * Gives callers one replaceable place to ask about ports: an installed door answers if there is
 * one, otherwise the host itself does.
 */
#include "ports/port_door.h"

#include <utility>

#include "ports/port_allocator.h"
#include "ports/port_probe.h"

namespace kvar {

namespace {

HostPorts g_host;
PortDoor* g_door = nullptr;

}  // namespace

Result<std::set<int64_t>> HostPorts::usedPorts() {
    return getUsedPorts();
}

Result<std::map<int64_t, std::string>> HostPorts::holders() {
    return getPortHolders();
}

std::vector<bool> HostPorts::listening(const std::string& host, const std::vector<int64_t>& ports) {
    return checkPortsListening(host, ports);
}

PortDoor& portDoor() {
    return g_door ? *g_door : g_host;
}

// Returns the previous door so the caller can put it back; null selects g_host again.
PortDoor* setPortDoor(PortDoor* door) {
    return std::exchange(g_door, door);
}

}  // namespace kvar
