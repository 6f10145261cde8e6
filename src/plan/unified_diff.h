#pragma once

#include <optional>
#include <string>

namespace kvar {

// The change of one file as `diff -u` shows it: "--- PATH" and "+++ PATH" (the host path as
// given, on both lines), then hunks of three lines of context, byte for byte as GNU diff writes
// them, a file that ends without a newline included. An absent `before` is a file about to be
// created, an absent `after` one about to be removed; either compares as empty text, so an
// empty file made or removed shows the two path lines alone. The empty text when nothing
// changes (the same text, or no file either side).
std::string unifiedDiff(const std::string& path, const std::optional<std::string>& before,
                        const std::optional<std::string>& after);

}  // namespace kvar
