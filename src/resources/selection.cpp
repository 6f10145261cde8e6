/*
 * Chooses the protected resources that belong to a vendor and gathers their data. selectRow judges
 * an inventory row; readResourceEntries uses it to load the table entries for both vendors at
 * once, and fetchResourcesData uses it again through qualifies, which logs the verdict. A selected
 * row then takes its data from manual_info in manual mode, or from the cache with the API as
 * fallback in auto mode, and has to pass screenTenantInput. A resource that fails is counted and
 * left out, and the pass goes on with the next row.
 */
#include "resources/selection.h"

#include <optional>
#include <string>
#include <string_view>

#include "core/log.h"
#include "resources/api_client.h"
#include "resources/cache_tables.h"
#include "resources/tenant_input.h"
#include "text/strings.h"

namespace kvar {

namespace {

// What sets the two vendors' operations apart.
struct Vendor {
    std::string_view name;  // "kvar" or "sw"
    // The container vendor gives a NULL mode its own acceptance line; the Lua WAF shows 'auto'.
    bool nullModeLine;
};

// The names are compared with the output of lowerTrimmed, so they must be written in the form it
// gives.
constexpr Vendor kKVAR{"kvar", true};
constexpr Vendor kSW{"sw", false};

// Why a row is or is not the vendor's to configure now, and its normalised mode.
enum class RowVerdict { Disabled, NoVendor, OtherVendor, UnknownMode, Selected };
// `mode` is empty for the first three verdicts; for UnknownMode it holds the text that did not
// match, for the log line.
struct RowSelection {
    RowVerdict verdict;
    std::string mode;
};

// The first test that fails decides the verdict, so a disabled row is reported as disabled
// whatever its vendor or mode. Logs nothing, which lets several callers judge the same row without
// repeating its skip line.
RowSelection selectRow(const AppsSettings& row, std::string_view vendor) {
    // A NULL waf_enabled counts as disabled.
    if (!row.WAFEnabled.value_or(false)) return {RowVerdict::Disabled, {}};
    if (!row.WAFVendor) return {RowVerdict::NoVendor, {}};
    if (lowerTrimmed(*row.WAFVendor) != vendor) return {RowVerdict::OtherVendor, {}};
    // Only NULL defaults to "auto"; a set mode that is neither of the two is refused.
    std::string mode = row.Mode ? lowerTrimmed(*row.Mode) : "auto";
    if (mode != "auto" && mode != "manual") return {RowVerdict::UnknownMode, mode};
    return {RowVerdict::Selected, mode};
}

// The row's normalised mode when the row qualifies for the vendor; nullopt (after its skip
// line) otherwise.
std::optional<std::string> qualifies(const AppsSettings& row, const Vendor& v) {
    int64_t id = row.L7ResourceID;
    RowSelection s = selectRow(row, v.name);
    switch (s.verdict) {
        case RowVerdict::Disabled:
            klog("Пропускаем l7ResourceID %d: waf_enabled = false", id);
            return std::nullopt;
        case RowVerdict::NoVendor:
            klog("Пропускаем l7ResourceID %d: waf_vendor не указан (требуется '%s')", id, v.name);
            return std::nullopt;
        case RowVerdict::OtherVendor:
            // This verdict implies a vendor that is not NULL, so the dereference holds. The line
            // shows the column's own text, not the normalised one.
            klog("Пропускаем l7ResourceID %d: waf_vendor = '%s' (требуется '%s')", id,
                 *row.WAFVendor, v.name);
            return std::nullopt;
        case RowVerdict::UnknownMode:
            klog("Пропускаем l7ResourceID %d: mode = '%s' (требуется 'auto' или 'manual')", id,
                 s.mode);
            return std::nullopt;
        case RowVerdict::Selected:
            break;
    }
    if (!row.Mode && v.nullModeLine)
        klog("l7ResourceID %d: mode = NULL (обрабатываем как 'auto'), waf_vendor = '%s' ✓", id,
             v.name);
    else
        klog("l7ResourceID %d: mode = '%s', waf_vendor = '%s' ✓", id, s.mode, v.name);
    return s.mode;
}

// A failure here does not fall back to the cache or the API: the resource drops out of the pass.
std::optional<SourceData> fromManualInfo(const ResourceEntries& entries, int64_t id,
                                         const Config& cfg, const Vendor& v) {
    auto data = entries.manual(id, cfg);
    if (!data) {
        klogFailure("Ошибка получения данных из manual_info для l7ResourceID %d: %v", id,
                    data.error());
        return std::nullopt;
    }
    klog("  ✓ Данные получены из manual_info (waf_vendor: %s)", v.name);
    return std::move(*data);
}

// The requests run one after another. The first failure ends the lookup: the remaining ones are
// not sent and what was gathered is discarded, so a resource does not go on with only part of its
// data.
std::optional<SourceData> fromAPI(int64_t id, const Config& cfg) {
    SourceData d;
    auto name = getServerName(id, cfg);
    if (!name) {
        klogFailure("Ошибка получения server_name для l7ResourceID %d: %v", id, name.error());
        return std::nullopt;
    }
    // An empty name is accepted and does not stop the lookup.
    d.ServerName = std::move(*name);
    klog("  Server Name: %s", d.ServerName);
    auto aliases = getAliases(id, cfg);
    if (!aliases) {
        klogFailure("Ошибка получения aliases для l7ResourceID %d: %v", id, aliases.error());
        return std::nullopt;
    }
    d.Aliases = std::move(*aliases);
    klog("  Aliases: %v", d.Aliases);
    auto origins = getOrigins(id, cfg);
    if (!origins) {
        klogFailure("Ошибка получения origins для l7ResourceID %d: %v", id, origins.error());
        return std::nullopt;
    }
    d.Origins = std::move(*origins);
    klog("  Origins: %d шт.", d.Origins.size());
    return d;
}

// A fresh cache entry, else the API. A cache that cannot be read only sends us to the API.
std::optional<SourceData> fromCacheOrAPI(const ResourceEntries& entries, int64_t id,
                                         const Config& cfg) {
    // Three outcomes: an error, no usable entry, or data. Only the last avoids the API; a stale
    // entry lands in the second, after cached() has logged its age.
    auto cached = entries.cached(id, cfg);
    if (!cached) {
        klog("  ⚠ Ошибка чтения кеша: %v, запрашиваю API", cached.error());
    } else if (!cached->has_value()) {
        klog("  ℹ Данных нет в кеше, запрашиваю API");
    } else {
        // `d` refers into `cached`, so the log lines must come before the move below empties it.
        const SourceData& d = **cached;
        klog("  Server Name: %s", d.ServerName);
        klog("  Aliases: %v", d.Aliases);
        klog("  Origins: %d шт.", d.Origins.size());
        return std::move(**cached);
    }
    return fromAPI(id, cfg);
}

std::vector<ResourceData> fetchResourcesData(const ResourceEntries& entries,
                                             const std::vector<AppsSettings>& rows,
                                             const Config& cfg, const Vendor& v) {
    std::vector<ResourceData> out;
    for (const AppsSettings& row : rows) {
        auto mode = qualifies(row, v);
        // A row that is not selected is skipped without counting as a failure.
        if (!mode) continue;
        int64_t id = row.L7ResourceID;
        klog("Получение данных для l7ResourceID: %d", id);
        auto data = *mode == "manual" ? fromManualInfo(entries, id, cfg, v)
                                      : fromCacheOrAPI(entries, id, cfg);
        // The screening needs data, so a failed lookup must be tested first. Both cases count
        // alike as one failed resource of the vendor.
        if (!data || !screenTenantInput(id, *data)) {
            countResourceFailed(v.name);
            continue;
        }
        // The name and lists are moved out of `data`, while the row is copied because `rows` stays
        // the caller's. The output keeps the order of the rows.
        out.push_back(ResourceData{id, std::move(data->ServerName), std::move(data->Aliases),
                                   std::move(data->Origins), row});
    }
    return out;
}

}  // namespace

// The same row test as in the fetch functions, without their log lines. True does not promise
// data: the lookup or the screening can still drop the resource.
bool rowSelectedFor(const AppsSettings& row, std::string_view vendor) {
    return selectRow(row, vendor).verdict == RowVerdict::Selected;
}

// The ids of both vendors go into one read, so the result can serve fetchKVARResourcesData and
// fetchSWResourcesData alike.
ResourceEntries readResourceEntries(Database& db, const std::vector<AppsSettings>& rows) {
    std::vector<int64_t> cacheIds, manualIds;
    for (const AppsSettings& row : rows) {
        // The vendor names differ, so a row is selected for at most one of them and its id is
        // added once. After selection a mode other than "manual" can only be "auto", which needs
        // the cache.
        for (const Vendor& v : {kKVAR, kSW}) {
            RowSelection s = selectRow(row, v.name);
            if (s.verdict != RowVerdict::Selected) continue;
            (s.mode == "manual" ? manualIds : cacheIds).push_back(row.L7ResourceID);
        }
    }
    return ResourceEntries::read(db, cacheIds, manualIds);
}

std::vector<ResourceData> fetchKVARResourcesData(const ResourceEntries& entries,
                                                 const std::vector<AppsSettings>& rows,
                                                 const Config& cfg) {
    return fetchResourcesData(entries, rows, cfg, kKVAR);
}

std::vector<ResourceData> fetchSWResourcesData(const ResourceEntries& entries,
                                               const std::vector<AppsSettings>& rows,
                                               const Config& cfg) {
    return fetchResourcesData(entries, rows, cfg, kSW);
}

// Reads the tables on every call, with the other vendor's entries included. A caller that needs
// both vendors saves the second read by calling readResourceEntries once and using the overloads
// that take its result.
std::vector<ResourceData> fetchKVARResourcesData(Database& db,
                                                 const std::vector<AppsSettings>& rows,
                                                 const Config& cfg) {
    return fetchResourcesData(readResourceEntries(db, rows), rows, cfg, kKVAR);
}

std::vector<ResourceData> fetchSWResourcesData(Database& db, const std::vector<AppsSettings>& rows,
                                               const Config& cfg) {
    return fetchResourcesData(readResourceEntries(db, rows), rows, cfg, kSW);
}

}  // namespace kvar
