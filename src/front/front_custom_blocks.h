#pragma once

#include <string_view>

#include "resources/resource_data.h"
#include "settings/settings.h"
#include "text/markup.h"

namespace kvar {

// The front server of one custom server block of a resource: it listens on the block's port
// (with TLS for an HTTPS block unless SSLEnabled is false), serves the block's names only and
// passes plain HTTP to the block's upstream. `locationText` is the resource's LocationAngieCustom
// trimmed (empty when absent); a non-empty one is written as a location block at server level.
// The block comes from parseCustomServerBlocks with names not sanitised. Write results are
// ignored: the caller wraps `w` in a FirstErrorWriter.
void generateAngieCustomServerBlock(StringWriter& w, std::string_view locationText,
                                    const Config& cfg, const ResourceData& res,
                                    const CustomServerBlock& block);

}  // namespace kvar
