#pragma once

#include <vector>

#include "inventory/database.h"
#include "inventory/records.h"
#include "resources/resource_data.h"
#include "settings/settings.h"

namespace kvar {

// The client's resources to configure now for the container vendor, in row order; resources
// whose data cannot be had are logged and left out.
std::vector<ResourceData> fetchKVARResourcesData(Database& db,
                                                 const std::vector<AppsSettings>& rows,
                                                 const Config& cfg);

// The same for the Lua WAF vendor.
std::vector<ResourceData> fetchSWResourcesData(Database& db, const std::vector<AppsSettings>& rows,
                                               const Config& cfg);

}  // namespace kvar
