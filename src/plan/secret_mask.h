#pragma once

#include <string>
#include <string_view>

namespace kvar {

// `text` with the client's connection string hidden, every other byte kept: the value of a
// main config line "kvar_config VALUE;" becomes "kvar_config ****;" (quoted or not), and the
// value of a compose environment item "- CONNECTION_STRING=VALUE" becomes "****", inside its
// quotes when the item is quoted ("- 'CONNECTION_STRING=****'"). Works line by line on a whole
// file or on a unified diff, whose lines begin with ' ', '-' or '+'. A value is found by how
// those files write it (escapes and doubled quotes included), so no byte of it is left; a line
// that only mentions the names (a comment, another directive or item) stays as it is. Reading
// by lines is enough because a connection string with a line break or a control character is
// refused before any file is written (isSafeConnectionString).
std::string maskSecrets(std::string_view text);

}  // namespace kvar
