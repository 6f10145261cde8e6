#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvar {

// The text without surrounding white space: ASCII white space and the Unicode white space
// characters, since operator texts are UTF-8. Every place that trims operator text uses this one
// rule, so "blank" means the same everywhere.
std::string_view trimSpace(std::string_view s);

// The present value trimmed; the empty text when it is absent or blank.
std::string trimmedOrEmpty(const std::optional<std::string>& value);

// `s` with ASCII letters lower-cased.
std::string lowerASCII(std::string_view s);

// `s` trimmed as above and lower-cased (ASCII letters): how vendor and mode values compare.
std::string lowerTrimmed(std::string_view s);

// The items joined with `separator` between them.
std::string join(const std::vector<std::string>& items, std::string_view separator);

// `text` with every occurrence of `from` (not empty) replaced by `to`, left to right.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);

}  // namespace kvar
