#pragma once

#include <string>
#include <vector>

#include "inventory/pass_inventory.h"
#include "inventory/records.h"
#include "settings/settings.h"

namespace kvar {

inline constexpr const char* kLockFilePath = "/var/lock/kvar-main.lock";

class PortAllocator;
class KVARPass;

// The whole run; returns the exit status (fatal stops exit the process themselves). A plan (its
// seams installed by the caller, core/plan_seam) takes no lock and writes no metrics.
int runMain();

// Processes every client of one instance, from the pass's inventory; returns the number of
// client rows found. Container clients wait in `kvarClients` for the front's test and their
// container stage.
int processInstance(const PassInventory& inv, const std::string& instance, PortAllocator& allocator,
                    KVARPass& kvarClients, const Config& cfg);

// Reads the client's resource rows, decides the vendor and hands the client over; false when
// the client was skipped or its vendor's processing failed.
bool processClient(const PassInventory& inv, const std::string& instance, PortAllocator& allocator,
                   KVARPass& kvarClients, const Config& cfg, const ClientInfo& client);

// "kvar", "sw" or "": the first recognised waf_vendor among the rows.
std::string determineVendor(const std::vector<AppsSettings>& rows);

}  // namespace kvar
