#pragma once

#include <string_view>

#include "resources/resource_data.h"
#include "text/markup.h"

namespace kvar {

// Writes the server of one custom block of the resource: the block's port and names, log files
// named after the block, the standard settings, the resource's location text, the block's body
// inside the root location and a proxy_pass to the upstream written for the block
// ("secure"/"unsecure" + id, port and server name). `locationText` is the trimmed location text
// after the certificate path rewrite, empty when there is none. Never fails; write results are
// not looked at.
void generateCustomServerBlock(StringWriter& w, std::string_view locationText,
                               const ResourceData& res, const CustomServerBlock& block);

}  // namespace kvar
