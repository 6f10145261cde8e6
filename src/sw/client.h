#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "inventory/pass_inventory.h"
#include "inventory/records.h"
#include "resources/resource_data.h"
#include "settings/settings.h"

namespace kvar {

class PortAllocator;

// The Lua WAF vendor ("sw"): each resource of a client gets one site file for the host's
// solidwall-nginx, enabled by a relative link; the server is tested and reloaded only when a site
// file changed. There are no containers, no drain and no migration: site files are never removed.

// The server's directories, as host paths before hostPath().
inline constexpr std::string_view kSWSiteAvailableDir = "/etc/solidwall-nginx/site-available";
inline constexpr std::string_view kSWSiteEnabledDir = "/etc/solidwall-nginx/site-enabled";
inline constexpr std::string_view kSWStaticDir = "/etc/solidwall-nginx/static";

// Processes one client: host check (a client of another host's instance is skipped and keeps its
// files), resources, static include files, one site file per resource, then test and reload when
// any site file changed. When the test refuses the configuration, the client's changed site
// files are put back as they were before this run (a new one is removed with the link this run
// made), so the files on disk stay the ones the server runs and other clients' tests still pass;
// the next run sees the change again and tests it again.
// Returns true when the client was processed to the end (resources that failed to generate do
// not change that); false when it was skipped or the test or reload failed.
// `instance` and `allocator` are not used.
bool processSWClient(const PassInventory& inv, const std::string& instance,
                     const std::vector<AppsSettings>& rows, PortAllocator& allocator,
                     const Config& cfg, const ClientInfo& client);

// Writes the site file "solidwall-<sanitised title>-<id>.conf" through a temporary file renamed
// into place, and links it from site-enabled unless something already stands there. Returns
// whether the content changed (the "# Generated:" time line does not count), or the error of
// creating, writing or renaming the file; the old site file is kept then.
Result<bool> generateSWConfig(const std::string& clientTitle, const Config& cfg,
                              const ResourceData& res);

// Creates the static directory and writes waf.conf and server.conf where they do not exist. An
// existing file is never rewritten, so local edits survive.
Status ensureSWStaticFiles();

// Runs "solidwall-nginx -t" and, when that passes, "solidwall-nginx -s reload"; the output of a
// failed command is logged. Returns "nginx -t failed: ..." or "nginx -s reload failed: ...".
Status reloadSWNginx();

// `title` with each of / \ : * ? " < > | replaced by "_"; nothing else changes.
std::string sanitizeFilename(std::string_view title);

// Whether two site files differ in anything but their "# Generated:" header line.
bool sameSiteContent(std::string_view a, std::string_view b);

}  // namespace kvar
