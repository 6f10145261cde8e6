#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "inventory/database.h"
#include "inventory/records.h"

namespace kvar {

// The instances this host serves, ascending; an empty result is an error.
Result<std::vector<std::string>> getInstancesByHostname(Database& db, const std::string& hostname);

// Whether the host has a row for the instance.
Result<bool> checkHostBelongsToInstance(Database& db, const std::string& hostname,
                                        const std::string& instance);

// The clients of an instance (possibly none), in the database's order.
Result<std::vector<ClientInfo>> getClientInfoByInstance(Database& db, const std::string& instance);

// A client's resource rows, ascending by l7resourceid (possibly none).
Result<std::vector<AppsSettings>> getAppsSettingsByClientTitle(Database& db,
                                                               const std::string& clientTitle);

// The client_info row of a client (the first when several match).
Result<ClientInfo> getClientInfoByClientTitle(Database& db, const std::string& clientTitle);

}  // namespace kvar
