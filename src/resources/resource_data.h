#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "inventory/records.h"

namespace kvar {

// One origin server behind the WAF.
struct OriginItem {
    std::string IP;
    int64_t Weight = 0;
    std::string Mode;  // "backup" marks a backup server
};

// One protected resource as every generator sees it.
struct ResourceData {
    int64_t L7ResourceID = 0;
    std::string ServerName;
    std::vector<std::string> Aliases;
    std::vector<OriginItem> Origins;
    AppsSettings Settings;  // a full copy of the resource's apps_settings row
};

}  // namespace kvar
