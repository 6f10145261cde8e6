#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kvar {

// Parses PostgreSQL's one-dimensional array text form ({a,"b c",NULL}). NULL elements come
// back as empty optionals; the caller decides whether they are allowed.
Result<std::vector<std::optional<std::string>>> parsePgArray(std::string_view text);

// text[] with no NULL element.
Result<std::vector<std::string>> parsePgTextArray(std::string_view text);

// bigint[] with no NULL element.
Result<std::vector<int64_t>> parsePgInt64Array(std::string_view text);

// The array text form of `items` for a bound text[] parameter: every element quoted, with its
// backslashes and double quotes escaped, so no element can end the array or add another.
std::string pgTextArrayLiteral(const std::vector<std::string>& items);

}  // namespace kvar
