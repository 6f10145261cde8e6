#pragma once

#include <string>

namespace kvar::testing {

// What `promtool check metrics` says about a text in the node exporter's textfile format: empty
// when it accepts it.
std::string promtoolComplaint(const std::string& text);

}  // namespace kvar::testing
