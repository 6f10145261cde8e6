/*
 * Checks numbers from inventory rows against inclusive ranges and returns either nullopt or an
 * error describing the first one outside. The port check walks a table of columns, while the
 * container check compares a single field.
 */
#include "inventory/tenant_values.h"

#include <string_view>
#include <vector>

#include "core/format.h"

namespace kvar {

namespace {

struct PortColumn {
    std::string_view name;
    // A pointer to member, so one loop can pick each list out of whatever row it is given.
    const std::vector<int64_t> AppsSettings::*values;
};

// A port column is checked only if it is listed here, and the order decides which bad value is
// reported first.
constexpr PortColumn kPortColumns[] = {
    {"custom_input_http_ports", &AppsSettings::CustomInputHTTPPorts},
    {"custom_input_https_ports", &AppsSettings::CustomInputHTTPSPorts},
    {"custom_output_http_ports", &AppsSettings::CustomOutputHTTPPorts},
    {"custom_output_https_ports", &AppsSettings::CustomOutputHTTPSPorts},
};

}  // namespace

Status checkResourcePorts(const std::string& clientTitle, const AppsSettings& row) {
    // With input HTTP ports 80 and 70000 and an output port 0, the error names 70000 and the 0
    // goes unmentioned.
    for (const PortColumn& column : kPortColumns)
        for (int64_t port : row.*column.values)
            if (port < kMinPort || port > kMaxPort)
                return Error(strf(
                    "Клиент %s, l7ResourceID %d: недопустимое значение %d в %s (допустимо %d..%d)",
                    clientTitle, row.L7ResourceID, port, column.name, kMinPort, kMaxPort));
    return std::nullopt;
}

Status checkContainersCount(const ClientInfo& client) {
    int64_t n = client.ContainersCount;
    if (n >= kMinContainers && n <= kMaxContainers) return std::nullopt;
    return Error(strf("Клиент %s: недопустимое значение %d в containers_count (допустимо %d..%d)",
                      client.ClientTitle, n, kMinContainers, kMaxContainers));
}

}  // namespace kvar
