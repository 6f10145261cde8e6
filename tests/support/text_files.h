#pragma once

#include <string>

namespace kvar::testing {

// The whole file as text; empty when it cannot be read (tests compare it with what they expect).
std::string readText(const std::string& path);

// Writes `text` to `path`, creating its parent directories first.
void writeText(const std::string& path, const std::string& text);

}  // namespace kvar::testing
