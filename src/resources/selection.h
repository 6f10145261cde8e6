#pragma once

#include <string_view>
#include <vector>

#include "inventory/database.h"
#include "inventory/records.h"
#include "resources/cache_tables.h"
#include "resources/resource_data.h"
#include "settings/settings.h"

namespace kvar {

// Whether the row is one of the vendor's ("kvar" or "sw") resources to configure now: protection
// on, the vendor's own, a known mode. Logs nothing; the fetch operations below pick their rows
// with the same rule.
bool rowSelectedFor(const AppsSettings& row, std::string_view vendor);

// The manual_info and zt_info entries the rows' resources need (of either vendor), one query per
// table.
ResourceEntries readResourceEntries(Database& db, const std::vector<AppsSettings>& rows);

// The two fetches below with the entries read already (readResourceEntries of these rows or of
// more).
std::vector<ResourceData> fetchKVARResourcesData(const ResourceEntries& entries,
                                                 const std::vector<AppsSettings>& rows,
                                                 const Config& cfg);
std::vector<ResourceData> fetchSWResourcesData(const ResourceEntries& entries,
                                               const std::vector<AppsSettings>& rows,
                                               const Config& cfg);

// The client's resources to configure now for the container vendor, in row order; resources
// whose data cannot be had are logged (a failure line each) and left out, and counted as failed.
std::vector<ResourceData> fetchKVARResourcesData(Database& db,
                                                 const std::vector<AppsSettings>& rows,
                                                 const Config& cfg);

// The same for the Lua WAF vendor. Both read the entries of these rows first.
std::vector<ResourceData> fetchSWResourcesData(Database& db, const std::vector<AppsSettings>& rows,
                                               const Config& cfg);

}  // namespace kvar
