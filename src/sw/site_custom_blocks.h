#pragma once

#include <string_view>

#include "resources/resource_data.h"
#include "settings/settings.h"
#include "text/markup.h"

namespace kvar {

// Writes one operator-tagged server block as an extra public server: it listens on the block's
// port under the block's own names (no www forms), runs requests through the WAF and hands them to
// the internal TLS server (9000) for a TLS block or the plain one (8000) otherwise. The inside of
// its `location /` is the block's content, each line trimmed and indented by eight spaces.
// `locationCustom` is the resource's trimmed location text (empty when none): a whole location
// block goes before `location /`, plain directives go after the block content.
void generateSWCustomServerBlock(StringWriter& w, std::string_view locationCustom,
                                 const Config& cfg, const ResourceData& res,
                                 const CustomServerBlock& block);

}  // namespace kvar
