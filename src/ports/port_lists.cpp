/*
 * Takes port lists and upstream limits from a resource's settings, where one helper replaces an
 * empty list and the other an absent or negative number.
 */
#include "ports/port_lists.h"

#include <optional>

namespace kvar {

namespace {

std::vector<int64_t> portsOr(const std::vector<int64_t>& ports, int64_t def) {
    if (ports.empty()) return {def};
    return ports;
}

int64_t nonNegativeOr(const std::optional<int64_t>& v, int64_t def) {
    // The presence test must come before the dereference. With a default of 5, a stored 0 gives 0
    // and a stored -1 gives 5.
    return v && *v >= 0 ? *v : def;
}

}  // namespace

std::vector<int64_t> getInputHTTPPorts(const AppsSettings& s) {
    return portsOr(s.CustomInputHTTPPorts, 80);
}

std::vector<int64_t> getInputHTTPSPorts(const AppsSettings& s) {
    return portsOr(s.CustomInputHTTPSPorts, 443);
}

std::vector<int64_t> getOutputHTTPPorts(const AppsSettings& s) {
    return portsOr(s.CustomOutputHTTPPorts, 80);
}

std::vector<int64_t> getOutputHTTPSPorts(const AppsSettings& s) {
    return portsOr(s.CustomOutputHTTPSPorts, 443);
}

int64_t getMaxFails(const AppsSettings& s) {
    return nonNegativeOr(s.MaxFails, 5);
}

int64_t getFailTimeout(const AppsSettings& s) {
    return nonNegativeOr(s.FailTimeout, 15);
}

}  // namespace kvar
