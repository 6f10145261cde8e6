#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "resources/resource_data.h"
#include "text/file_hash.h"
#include "text/markup.h"

namespace kvar {

// The container's file for one protected resource: upstreams over the origins, one default
// server per public port and the resource's custom server blocks. Nothing in it depends on the
// container, so every container of the client gets the same bytes.

// Renders the whole file into `w` and logs what it finds (custom blocks, claimed domains, the
// default servers made or left out). Never fails; write results are not looked at.
void writeNginxResourceConfig(StringWriter& w, const ResourceData& res);

// Renders the file in memory and, unless the file at `path` already holds exactly these bytes
// (then nothing is written), puts it there whole or not at all: the content goes to a temporary
// file in the same directory (a name that never ends in ".conf", so the container's include
// pattern cannot pick it up half-written) which is synced and renamed over the target. On failure
// the file system's error comes back unwrapped, nothing is logged (the lines of the rendering
// included), the target is as it was and no temporary file is left. `before`, when set, runs
// right before a changed file is written; its error is returned and nothing is written.
Status generateNginxResourceConfig(const std::string& path, const ResourceData& res,
                                   const BeforeWrite& before = nullptr);

// One "    server IP:PORT[ weight=W][ backup] max_fails=F fail_timeout=Ts;" line per origin, in
// list order. An origin whose mode is "backup" (any letter case, untrimmed) is marked only while
// some other origin is not a backup: a list of backups alone marks none.
void writeUpstreamServers(StringWriter& w, const std::vector<OriginItem>& origins, int64_t port,
                          const AppsSettings& settings);

// The fifteen standard lines of a container server, then the custom or default server
// directives (`serverDirectives` as getCustomServerDirectives gives it; empty selects defaults).
void writeNginxStandardSettings(StringWriter& w, std::string_view serverDirectives);

}  // namespace kvar
