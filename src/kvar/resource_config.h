#pragma once

#include <string>

#include "core/error.h"
#include "resources/resource_data.h"

namespace kvar {

// Writes the container's file for one protected resource at `path` (created or truncated).
// The content is the same for every container of the client.
Status generateNginxResourceConfig(const std::string& path, const ResourceData& res);

}  // namespace kvar
