#pragma once

#include <string>
#include <vector>

#include "inventory/database.h"
#include "inventory/records.h"
#include "ports/port_allocator.h"
#include "resources/resource_data.h"
#include "settings/settings.h"

namespace kvar {

// One client of the container vendor through a whole run: host check (a client that left the
// host goes to the migration drain), stale markers, resources, ports, front file, containers,
// and the front reload once every local port listens. True when the client went through to
// the end; false when it was skipped, migrated or failed.
bool processKVARClient(Database& db, const std::string& hostname, const std::string& instance,
                       const std::vector<AppsSettings>& rows, PortAllocator& allocator,
                       const Config& cfg, const ClientInfo& client);

// The front reload after a changed front file: probes every local port of the plan (resource by
// resource, container by container, HTTPS before HTTP) and reloads the front proxy only when all
// of them accept connections; after a reload that succeeded the front file's digest is stored.
// Otherwise (deferred or failed) no digest is stored, so the next run finds the file changed and
// tries again. True when it reloaded.
bool reloadAngieWhenPortsReady(const std::string& clientTitle,
                               const std::vector<ResourceData>& resources, const PortPlan& plan);

}  // namespace kvar
