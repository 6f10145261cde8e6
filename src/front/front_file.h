#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "ports/port_allocator.h"
#include "resources/resource_data.h"
#include "settings/settings.h"

namespace kvar {

// The front proxy's configuration directory and the names of a client's files in it.
inline constexpr std::string_view kAngieConfigDir = "/etc/angie/http.d";

// "/etc/angie/http.d/angie-kvar-<title>.conf" (a host path, not yet resolved). The title goes
// in unchanged: callers pass only titles that the container vendor accepted as names (no
// slashes, no "..").
std::string angieConfigPath(std::string_view clientTitle);

// Rebuilds the client's front file from scratch: the head, then the section of every resource
// in list order (writeAngieResourceConfig). The content is built in "<front>.tmp" and moved over
// the front file by one rename only when its digest differs from the one stored in
// "<front>.hash"; the stored digest alone decides, the front file itself is not read. Never
// reloads the front proxy. The stored digest names the content Angie runs: it is removed before
// a new file is installed and written again by recordAngieConfigApplied after a reload.
//
// Returns true when the front file was created or replaced (the caller reloads), false when the
// stored digest matched (nothing touched). On error nothing is installed, the old front file and
// digest stay, and no temporary file is left: a resource missing from `plan` aborts the whole
// file, and so does any failed write while the content is generated (a full disk), so a truncated
// file is never installed.
Result<bool> generateAngieConfigsWithoutReload(std::string_view clientTitle,
                                               const std::vector<ResourceData>& resources,
                                               const PortPlan& plan, const Config& cfg);

// "systemctl reload angie", outcome logged; a failure is only logged. No configuration test
// runs before it. Returns whether Angie reloaded (a plan's recorded reload counts as done).
bool reloadAngie();

// Stores the digest of the client's installed front file in "<front>.hash" after Angie reloaded
// it, so later runs find the content unchanged. A digest that cannot be stored is a warning
// ("  ⚠ Не удалось сохранить хеш: ..."): the next run replaces the file and reloads once more.
void recordAngieConfigApplied(std::string_view clientTitle);

}  // namespace kvar
