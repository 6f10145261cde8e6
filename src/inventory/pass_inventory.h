#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "inventory/database.h"
#include "inventory/queries.h"
#include "inventory/records.h"
#include "resources/cache_tables.h"

namespace kvar {

// The inventory of one pass, read as sets: the host's instances' clients, all their resource
// rows and the manual and cache entries those need, with one query each whatever the number of
// clients and resources. Each client is then served from these rows with the answers, and the
// errors, that its own queries would have given.
class PassInventory {
  public:
    // `instances`: the instances this host serves, as the pass read them.
    static PassInventory read(Database& db, std::string hostname,
                              std::vector<std::string> instances);
    // The same for clients found already (those of an instance, or one client on its own): their
    // resource rows and entries only.
    static PassInventory readFor(Database& db, std::string hostname,
                                 std::vector<std::string> instances,
                                 const std::vector<ClientInfo>& clients);

    const std::string& hostname() const { return hostname_; }
    const std::vector<std::string>& instances() const { return instances_; }
    // The clients of one of the instances.
    Result<std::vector<ClientInfo>> clientsOf(const std::string& instance) const;
    // A client's resource rows, ascending by l7resourceid.
    Result<std::vector<AppsSettings>> settingsOf(const std::string& title) const;
    const ResourceEntries& entries() const { return entries_; }

  private:
    std::string hostname_;
    std::vector<std::string> instances_;
    Result<ByKey<ClientInfo>> clients_;
    Result<ByKey<AppsSettings>> settings_;
    ResourceEntries entries_;
};

// The host check: whether the client is to be served on a host that serves `hostInstances`. A
// client bound to no instance is served anywhere, one bound to one of them here; both say so in
// their line. A client of another instance gets no line: each vendor says what follows.
bool clientServedHere(const std::vector<std::string>& hostInstances, const ClientInfo& client);

}  // namespace kvar
