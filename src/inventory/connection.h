#pragma once

#include <string>

#include "inventory/database.h"
#include "settings/settings.h"

namespace kvar {

// The libpq keywords and values for one database host. The password travels only here.
Database::Params connectionParams(const Config& cfg, const std::string& host);

// The fail-over with its log lines, without ending the process: a handle that answered a ping,
// the primary host first, then the secondary, with `extra` libpq keywords added to each; or the
// error of the secondary.
Result<Database> connectWithFailover(const Config& cfg, const Database::Params& extra = {});

// A handle that has answered a ping: the primary host first, then the secondary. When neither
// answers the process ends (fatal stop).
Database connectToDB(const Config& cfg);

}  // namespace kvar
