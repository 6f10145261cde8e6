#pragma once

#include <string>
#include <vector>

namespace kvar::testing {

// The whole file as text; empty when it cannot be read (tests compare it with what they expect).
std::string readText(const std::string& path);

// Writes `text` to `path`, creating its parent directories first.
void writeText(const std::string& path, const std::string& text);

// The names in a directory, sorted, leaving out ".filler" (the full-disk tests' filling file),
// so a test sees only what the code under test left there.
std::vector<std::string> namesIn(const std::string& dir);

}  // namespace kvar::testing
