#pragma once

#include <vector>

#include "inventory/records.h"

namespace kvar {

// Whether the inventory's numbers of a container client can be used: its containers_count, and
// the port columns of every row that would be configured for it (rows of another vendor, off or
// of an unknown mode are never rendered and are not looked at). The client's front file and
// compose files hold all its resources together, so leaving one resource out would change the
// others' files: any refused value fails the whole client before anything is written. Every
// refused value gets a failure line, every refused resource is counted as failed.
bool acceptKVARClientValues(const ClientInfo& client, const std::vector<AppsSettings>& rows);

}  // namespace kvar
