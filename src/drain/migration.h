#pragma once

#include <string>
#include <vector>

#include "front/front_reloads.h"
#include "inventory/database.h"
#include "inventory/records.h"

namespace kvar {

// The global sweep: clients with directories on this host whose instance no longer lists the
// host are marked for a migration drain, existing drain markers are processed, and the front
// drain runs at the end. Reads the clients' rows on the run's connection, in one query; the host
// serves `hostInstances`.
void processAllDrainingContainersGlobally(Database& db,
                                          const std::vector<std::string>& hostInstances);

// For a client whose instance does not list this host: marks its containers and front file
// for a migration drain (restarting their time-outs), processes the drains, runs the front
// drain. With `front`, the pass's front reload, a removed front file is left to its one reload.
void handleClientMigration(const std::string& hostname, const ClientInfo& client,
                           FrontReloads* front = nullptr);

// The front drain: removes front files whose migration drain is over (after an ownership
// re-check). After each removal the front's configuration is tested and the front reloaded, or,
// with `front`, the reload is left to the pass's one front reload. Asks on the pass's connection
// (DrainDatabase).
void processDrainingAngieConfigs(FrontReloads* front = nullptr);

}  // namespace kvar
