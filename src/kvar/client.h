#pragma once

#include <string>
#include <vector>

#include "front/front_reloads.h"
#include "inventory/database.h"
#include "inventory/records.h"
#include "ports/port_allocator.h"
#include "resources/resource_data.h"
#include "settings/settings.h"

namespace kvar {

// One client of the container vendor through a whole run: host check (a client that left the
// host goes to the migration drain), stale markers, resources, ports, front file, containers,
// and the front file handed to the pass's front reload (`front`), which tests it at once and
// loads it once every local port listens. True when the client went through to
// the end; false when it was skipped, migrated or failed.
bool processKVARClient(Database& db, const std::string& hostname, const std::string& instance,
                       const std::vector<AppsSettings>& rows, PortAllocator& allocator,
                       FrontReloads& front, const Config& cfg, const ClientInfo& client);

}  // namespace kvar
