#pragma once

#include <string>

#include "inventory/database.h"
#include "inventory/records.h"

namespace kvar {

// The global sweep: clients with directories on this host whose instance no longer lists the
// host are marked for a migration drain, existing drain markers are processed, and the front
// drain runs at the end. Uses the run's connection.
void processAllDrainingContainersGlobally(Database& db, const std::string& hostname);

// For a client whose instance does not list this host: marks its containers and front file
// for a migration drain (restarting their time-outs), processes the drains, runs the front
// drain.
void handleClientMigration(const std::string& hostname, const ClientInfo& client);

// The front drain: removes front files whose migration drain is over (after an ownership
// re-check) and reloads the front proxy after each removal. Opens its own connection.
void processDrainingAngieConfigs();

}  // namespace kvar
