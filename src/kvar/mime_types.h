#pragma once

#include <string>

namespace kvar {

// The fixed mime table of every container (95 lines, each ended by "\n").
std::string generateMimeTypes();

}  // namespace kvar
