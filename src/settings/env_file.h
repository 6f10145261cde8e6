#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace kvar {

using EnvAssignments = std::vector<std::pair<std::string, std::string>>;

// Parses an env file's text: NAME=value or NAME: value, optional "export", comments, single
// and double quotes, escapes, $NAME and ${NAME} references to earlier values of the same file.
// Assignments come in file order (a name may appear twice; the later one wins when applied).
// Any fault fails the whole text.
Result<EnvAssignments> parseEnvFile(std::string_view text);

// Reads and parses the file, then sets each variable the process environment lacks. When the
// file cannot be read or parsed, nothing is applied.
Status applyEnvFile(const std::string& path);

}  // namespace kvar
