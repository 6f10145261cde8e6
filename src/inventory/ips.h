#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "inventory/database.h"
#include "settings/settings.h"

namespace kvar {

// The two network lists from row 1 of table ips.
Result<std::pair<std::vector<std::string>, std::vector<std::string>>> loadIPsFromDB(Database& db);

// Settings built again, with the network lists from the database (or defaults). Never fails.
Config initConfig(Database& db, const Config& cfg);

}  // namespace kvar
