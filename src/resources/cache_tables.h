#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "inventory/database.h"
#include "resources/resource_data.h"
#include "settings/settings.h"

namespace kvar {

// The three facts of a resource as one source gives them.
struct SourceData {
    std::string ServerName;
    std::vector<std::string> Aliases;
    std::vector<OriginItem> Origins;  // without those inside the WAF networks
};

// A cache entry older than this many minutes is stale; exactly this age is still fresh.
inline constexpr double kCacheFreshMinutes = 10.0;

// The resource's zt_info entry. A value holds the data when the entry is there and fresh; an
// empty optional means "not usable" (no entry, no time stamp, or stale: the last two are
// logged), which sends the caller to the API; an error means the entry could not be read.
Result<std::optional<SourceData>> getResourceDataFromCache(Database& db, int64_t id,
                                                           const Config& cfg);

// The resource's manual_info entry; a missing row is an error. Logs nothing.
Result<SourceData> getResourceDataFromManualInfo(Database& db, int64_t id, const Config& cfg);

// The zt_info and manual_info entries of a set of resources, read with one query per table, for
// a pass that reads its inventory at once. For a resource of the set, cached() and manual() give
// what the two lookups above give (their log lines included); the error of a table's query is
// the answer for every resource of that table.
class ResourceEntries {
  public:
    // The three text columns of either table, and the cache's age in minutes.
    struct Entry {
        std::optional<std::string> domain, aliases, origins;
        Result<std::optional<double>> age;
    };

    // No query for an empty list of ids.
    static ResourceEntries read(Database& db, const std::vector<int64_t>& cacheIds,
                                const std::vector<int64_t>& manualIds);

    Result<std::optional<SourceData>> cached(int64_t id, const Config& cfg) const;
    Result<SourceData> manual(int64_t id, const Config& cfg) const;

  private:
    std::map<int64_t, Entry> cache_, manual_;
    std::optional<Error> cacheError_, manualError_;
};

// A JSON array of alias names. `set` is false for a NULL column; that, the empty text and
// "null" give an empty list. Names come back unchanged, in array order.
Result<std::vector<std::string>> parseAliasesJSON(std::string_view text, bool set);

// A JSON array of origin objects ("ip", "weight", "mode"); origins inside `networks` are
// dropped. `set` is false for a NULL column; that and the empty text give an empty list.
Result<std::vector<OriginItem>> parseOriginsJSON(std::string_view text, bool set,
                                                 const std::vector<std::string>& networks);

}  // namespace kvar
