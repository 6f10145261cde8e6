#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "ports/port_allocator.h"
#include "resources/resource_data.h"
#include "settings/settings.h"
#include "text/file_backup.h"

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

// What installing a client's front file changed, so that it can be taken back.
struct FrontInstall {
    bool changed = false;   // the front file was created or replaced
    FileBackup previous;    // the front file as it stood before (or that there was none)
    std::string oldDigest;  // the stored digest before, empty when there was none
};

// generateAngieConfigsWithoutReload, keeping what the front file was before a change.
Result<FrontInstall> installAngieConfig(std::string_view clientTitle,
                                        const std::vector<ResourceData>& resources,
                                        const PortPlan& plan, const Config& cfg);

// The outcome of the front's own test: the error, and what the front said (stdout and stderr).
struct FrontTest {
    Status error;
    std::string output;
};

// The front's own test of its whole configuration ("angie -t", output collected), counted as a
// front config test. Passes quietly in a plan, which runs no command. A refusal logs what the
// front said, a line each.
FrontTest testAngieConfig();

// Puts the client's front file back as it was before `install` (removes a new one). With
// `restoreDigest`, the stored digest is put back too, so the next pass sees the same change again
// and tests it again; without, the digest stays absent, so the next pass installs the file anew.
// Logs what it did; a failure to put the file back is logged as a failure.
void takeBackAngieConfig(std::string_view clientTitle, FrontInstall& install, bool restoreDigest);

// "systemctl reload angie", outcome logged; a failure is only logged. The caller tests the
// configuration first (testAngieConfig). Returns whether Angie reloaded (a plan's recorded reload
// counts as done).
bool reloadAngie();

// Stores the digest of the client's installed front file in "<front>.hash" after Angie reloaded
// it, so later runs find the content unchanged. A digest that cannot be stored is a warning
// ("  ⚠ Не удалось сохранить хеш: ..."): the next run replaces the file and reloads once more.
void recordAngieConfigApplied(std::string_view clientTitle);

}  // namespace kvar
