#pragma once

#include <map>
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

// The set forms of the reads above, for a pass that reads its inventory at once: one query for
// all the keys, whatever their number. Every key asked for has an entry: the rows a query for
// that key alone would give, in the same order, or the error it would have failed with when one
// of its rows cannot be read. The error of the query itself is every key's.
template <typename Row>
using ByKey = std::map<std::string, Result<std::vector<Row>>>;

// The clients of the instances, by instance.
Result<ByKey<ClientInfo>> getClientInfoByInstances(Database& db,
                                                   const std::vector<std::string>& instances);

// getClientInfoByClientTitle of each title, in one query: every title has its answer, the
// failure of the query included.
std::map<std::string, Result<ClientInfo>> getClientInfoByClientTitles(
    Database& db, const std::vector<std::string>& titles);

// The resource rows of the clients, by title, each ascending by l7resourceid.
Result<ByKey<AppsSettings>> getAppsSettingsByClientTitles(Database& db,
                                                          const std::vector<std::string>& titles);

}  // namespace kvar
