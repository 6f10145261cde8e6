#pragma once

#include <cstdint>
#include <vector>

#include "inventory/records.h"

namespace kvar {

// A resource's port columns in stored order, duplicates kept; a NULL or empty column gives
// the single default port. Both vendors and the front proxy read the ports through these.
std::vector<int64_t> getInputHTTPPorts(const AppsSettings& s);    // default 80
std::vector<int64_t> getInputHTTPSPorts(const AppsSettings& s);   // default 443
std::vector<int64_t> getOutputHTTPPorts(const AppsSettings& s);   // default 80
std::vector<int64_t> getOutputHTTPSPorts(const AppsSettings& s);  // default 443

// The upstream server parameters; NULL or negative gives the default, a stored 0 stays 0.
int64_t getMaxFails(const AppsSettings& s);     // default 5
int64_t getFailTimeout(const AppsSettings& s);  // default 15 (seconds)

}  // namespace kvar
