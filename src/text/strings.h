#pragma once

#include <string>
#include <string_view>

namespace kvar {

// The text without surrounding white space: ASCII white space and the Unicode white space
// characters, since operator texts are UTF-8. Every place that trims operator text uses this one
// rule, so "blank" means the same everywhere.
std::string_view trimSpace(std::string_view s);

// `s` trimmed as above and lower-cased (ASCII letters): how vendor and mode values compare.
std::string lowerTrimmed(std::string_view s);

// `text` with every occurrence of `from` (not empty) replaced by `to`, left to right.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);

}  // namespace kvar
