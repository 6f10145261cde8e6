#pragma once

#include <string>

#include "inventory/database.h"
#include "settings/settings.h"

namespace kvar {

// The libpq keywords and values for one database host. The password travels only here. The
// session names itself kvar-main (application_name), so that an operator tells the passes'
// sessions from others in pg_stat_activity.
Database::Params connectionParams(const Config& cfg, const std::string& host);

// A handle to one host that has answered a ping, `extra` libpq keywords added (a keyword that
// is already there takes the new value). Logs nothing.
Result<Database> connectTo(const Config& cfg, const std::string& host,
                           const Database::Params& extra = {});

// The fail-over with its log lines, without ending the process: a handle that answered a ping,
// the primary host first, then the secondary, with `extra` libpq keywords added to each; or the
// error of the secondary. `reached`, when given, is set to the host that answered.
Result<Database> connectWithFailover(const Config& cfg, const Database::Params& extra = {},
                                     std::string* reached = nullptr);

// A handle that has answered a ping: the primary host first, then the secondary. When neither
// answers the process ends (fatal stop).
Database connectToDB(const Config& cfg);

}  // namespace kvar
