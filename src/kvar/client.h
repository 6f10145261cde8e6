#pragma once

#include <string>
#include <vector>

#include "front/front_reloads.h"
#include "inventory/pass_inventory.h"
#include "inventory/records.h"
#include "ports/port_allocator.h"
#include "resources/resource_data.h"
#include "settings/settings.h"

namespace kvar {

// The pass's container clients. Each client is taken up to its front file as the driver meets
// it (processKVARClient); then the front tests every new front file at once, every client
// whose front file the front did not refuse runs its containers, and the front is reloaded once
// for all of them (runContainers, then front().finish()).
class KVARPass {
  public:
    FrontReloads& front() { return front_; }

    // A client whose resources, ports and front file are settled.
    void prepared(ClientInfo client, std::vector<ResourceData> resources, PortPlan plan,
                  bool frontChanged);

    // The front's test of the new front files, then the container stage of every prepared
    // client in order: a client whose front file was refused, or whose containers failed, is
    // counted as failed instead of processed; the others log their success line.
    // A container whose local ports stay held moves to fresh ones from `allocator`, and its
    // client's front file is written for them. When the engine cannot be listed, every client
    // says so in one line and only writes its files (recorded as pending for a later pass).
    void runContainers(const Config& cfg, PortAllocator& allocator);

  private:
    struct Prepared {
        ClientInfo client;
        std::vector<ResourceData> resources;
        PortPlan plan;
        bool frontChanged = false;
    };
    // The file stage alone, for an engine that does not answer; its one line says why.
    Status writeFilesOnly(Prepared& p, const Config& cfg, const Error& why);
    // The front file again, for a plan whose ports moved.
    void rewriteFront(Prepared& p, const Config& cfg);

    FrontReloads front_;
    std::vector<Prepared> clients_;
};

// One client of the container vendor up to its front file: host check (a client that left the
// host goes to the migration drain), its values, stale markers, resources, ports and the front
// file installed; the client then waits in `pass` for the front's test and its container
// stage. True when the client got that far; false when it was skipped, migrated or failed.
bool processKVARClient(const PassInventory& inv, const std::string& instance,
                       const std::vector<AppsSettings>& rows, PortAllocator& allocator,
                       KVARPass& pass, const Config& cfg, const ClientInfo& client);

}  // namespace kvar
