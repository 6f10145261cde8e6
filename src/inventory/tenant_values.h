#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "inventory/records.h"

namespace kvar {

// Numbers that tenants' inventory rows give end up in proxy and compose files as they stand:
// a port of 0 or 70000, or zero containers, gives a file the proxy or the engine refuses, or
// one that sends traffic nowhere. They are checked here, before anything is rendered from them.

inline constexpr int64_t kMinPort = 1;
inline constexpr int64_t kMaxPort = 65535;
// The drain looks at container numbers 1 to 20 only, and 0 containers give upstreams without
// a server.
inline constexpr int64_t kMinContainers = 1;
inline constexpr int64_t kMaxContainers = 20;

// The first value of the row's four port columns (custom_input_http_ports,
// custom_input_https_ports, custom_output_http_ports, custom_output_https_ports, in that order)
// outside 1..65535, as an error that names the client, the resource, the column and the value;
// nullopt when every one is a port. An empty column passes (it means the default port).
Status checkResourcePorts(const std::string& clientTitle, const AppsSettings& row);

// containers_count outside 1..20, as an error that names the client and the value.
Status checkContainersCount(const ClientInfo& client);

}  // namespace kvar
