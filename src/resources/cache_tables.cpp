/*
 * Reads resource data from zt_info and manual_info, either for one resource or for a whole set
 * with one query per table. Both ways bring a row into the same Entry and pass it to the same
 * answer function, so freshness, parsing, errors and log lines agree. The set reader keeps the raw
 * column texts and a table's query error; the JSON is parsed when a resource is asked for, with
 * the WAF networks of the config given at that time.
 */
#include "resources/cache_tables.h"

#include <string>
#include <utility>

#include "core/log.h"
#include "resources/ip_networks.h"
#include "resources/json_decode.h"

namespace kvar {

namespace {

// The database computes the age itself, so the host's clock plays no part in freshness.
constexpr const char* kCacheQuery = R"(
        SELECT
            domain_name,
            aliases,
            origins,
            updated_at,
            EXTRACT(EPOCH FROM (NOW() - updated_at)) / 60 AS age_minutes,
            sid
        FROM zt_info
)";

// The first three columns stand where kCacheQuery has them, since readEntry reads both tables by
// position. The sid is column 3 here and column 5 there, and ResourceEntries::read relies on both
// numbers.
constexpr const char* kManualQuery = R"(
        SELECT
            domain_name,
            aliases,
            origins,
            sid
        FROM manual_info
)";

constexpr const char* kOneSid = "        WHERE sid = $1\n";
// One array parameter serves a list of any length; int64ArrayLiteral writes it.
constexpr const char* kSids = "        WHERE sid = ANY($1::bigint[])\n";

using Entry = ResourceEntries::Entry;

// One row of either table; the age only for the cache.
Entry readEntry(const Rows& rows, int r, bool cache) {
    Entry e{rows.nullableText(r, 0), rows.nullableText(r, 1), rows.nullableText(r, 2),
            std::optional<double>()};
    // A failed read of the age is stored, not reported here, so that cacheAnswer returns it for
    // this resource alone.
    if (cache) e.age = rows.nullableFloat64(r, 4);
    return e;
}

std::unexpected<Error> cacheFailure(const Error& e) {
    return std::unexpected(Error::wrap("ошибка чтения из zt_info: %w", e));
}

std::unexpected<Error> manualFailure(const Error& e) {
    return std::unexpected(Error::wrap("ошибка чтения из manual_info: %w", e));
}

// Server name, aliases and origins of an entry; `table` names it in the parse errors.
Result<SourceData> decodeEntry(const Entry& e, const Config& cfg, std::string_view table) {
    SourceData d;
    d.ServerName = e.domain.value_or("");
    // A NULL column and an empty text both arrive as "", so has_value() goes along to tell them
    // apart.
    auto aliases = parseAliasesJSON(e.aliases.value_or(""), e.aliases.has_value());
    if (!aliases)
        return std::unexpected(
            Error::wrap("ошибка парсинга aliases из %s: %w", table, aliases.error()));
    auto origins = parseOriginsJSON(e.origins.value_or(""), e.origins.has_value(), cfg.WAFNetworks);
    if (!origins)
        return std::unexpected(
            Error::wrap("ошибка парсинга origins из %s: %w", table, origins.error()));
    d.Aliases = std::move(*aliases);
    d.Origins = std::move(*origins);
    return d;
}

Status decodeOrigin(const Json& v, const std::string& path, OriginItem& o) {
    return decodeObject(
        v, path,
        {{"ip", [&](const Json& x, const std::string& p) { return decodeString(x, p, o.IP); }},
         {"weight",
          [&](const Json& x, const std::string& p) { return decodeInt64(x, p, o.Weight); }},
         {"mode",
          [&](const Json& x, const std::string& p) { return decodeString(x, p, o.Mode); }}});
}

}  // namespace

Result<std::vector<std::string>> parseAliasesJSON(std::string_view text, bool set) {
    std::vector<std::string> out;
    // Empty text has to be caught before parseJSON, which would reject it.
    if (!set || text.empty() || text == "null") return out;
    auto json = parseJSON(text);
    if (!json) return std::unexpected(json.error());
    // A null element leaves its fresh string untouched: ["a",null] gives "a" and "". A number in
    // the second place, as in ["a",5], fails the whole list with the path "[1]".
    if (Status st = decodeArray(*json, "", out, decodeString)) return std::unexpected(*st);
    return out;
}

Result<std::vector<OriginItem>> parseOriginsJSON(std::string_view text, bool set,
                                                 const std::vector<std::string>& networks) {
    std::vector<OriginItem> all, kept;
    if (!set || text.empty()) return kept;
    auto json = parseJSON(text);
    if (!json) return std::unexpected(json.error());
    if (Status st = decodeArray(*json, "", all, decodeOrigin)) return std::unexpected(*st);
    // An origin whose address does not parse counts as outside the networks and is kept. The
    // array's order is preserved.
    for (auto& o : all)
        if (!isIPInWAFNetworks(o.IP, networks)) kept.push_back(std::move(o));
    return kept;
}

namespace {

// A cache entry as the pass uses it: fresh data, or nothing usable (logged why), or an error.
// `e` is null when the table has no entry.
Result<std::optional<SourceData>> cacheAnswer(const Entry* e, const Config& cfg) {
    if (e == nullptr) return std::optional<SourceData>();
    if (!e->age) return cacheFailure(e->age.error());
    // A NULL updated_at makes the computed age NULL as well.
    if (!e->age->has_value()) {
        klog("  ⚠ updated_at не заполнен в кеше, обращаюсь к API");
        return std::optional<SourceData>();
    }
    // A time stamp ahead of the database's clock gives a negative age, which counts as 0 and so as
    // fresh: -3 becomes 0.0, while 10.5 is above the limit and stale.
    double minutes = **e->age < 0 ? 0.0 : **e->age;
    if (minutes > kCacheFreshMinutes) {
        klog("  ⚠ Данные в кеше устарели (возраст: %.1f мин), обращаюсь к API", minutes);
        return std::optional<SourceData>();
    }
    klog("  ✓ Данные из кеша актуальны (возраст: %.1f мин)", minutes);
    // Parsed only once the age has passed: broken JSON in a stale row sends the caller to the API
    // instead of giving an error.
    auto data = decodeEntry(*e, cfg, "zt_info");
    if (!data) return std::unexpected(data.error());
    return std::optional<SourceData>(std::move(*data));
}

Result<SourceData> manualAnswer(const Entry* e, int64_t id, const Config& cfg) {
    if (e == nullptr)
        return std::unexpected(Error(strf("данные не найдены в manual_info для sid=%d", id)));
    return decodeEntry(*e, cfg, "manual_info");
}

// PostgreSQL's text form of an array: the ids 12 and 34 become "{12,34}".
std::string int64ArrayLiteral(const std::vector<int64_t>& ids) {
    std::string out = "{";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i != 0) out += ',';
        out += std::to_string(ids[i]);
    }
    return out + "}";
}

}  // namespace

Result<std::optional<SourceData>> getResourceDataFromCache(Database& db, int64_t id,
                                                           const Config& cfg) {
    auto rows = db.query(std::string(kCacheQuery) + kOneSid, {std::to_string(id)});
    if (!rows) return cacheFailure(rows.error());
    if (rows->count() == 0) return cacheAnswer(nullptr, cfg);
    Entry e = readEntry(*rows, 0, true);
    return cacheAnswer(&e, cfg);
}

Result<SourceData> getResourceDataFromManualInfo(Database& db, int64_t id, const Config& cfg) {
    auto rows = db.query(std::string(kManualQuery) + kOneSid, {std::to_string(id)});
    if (!rows) return manualFailure(rows.error());
    if (rows->count() == 0) return manualAnswer(nullptr, id, cfg);
    Entry e = readEntry(*rows, 0, false);
    return manualAnswer(&e, id, cfg);
}

ResourceEntries ResourceEntries::read(Database& db, const std::vector<int64_t>& cacheIds,
                                      const std::vector<int64_t>& manualIds) {
    ResourceEntries out;
    // An entry per sid: the first row, as the lookup of one sid takes it.
    auto readTable = [&](const char* sql, const std::vector<int64_t>& ids, bool cache,
                         std::map<int64_t, Entry>& into, std::optional<Error>& failed) {
        if (ids.empty()) return;
        auto rows = db.query(std::string(sql) + kSids, {int64ArrayLiteral(ids)});
        if (!rows) {
            // The error is kept for the later lookups and this table's map stays empty; a failed
            // cache query does not stop the manual_info one.
            failed = rows.error();
            return;
        }
        for (int r = 0; r < rows->count(); ++r) {
            // A row whose sid cannot be read is passed over, so its resource looks as if it had no
            // entry.
            auto sid = rows->int64(r, cache ? 5 : 3);
            if (sid) into.try_emplace(*sid, readEntry(*rows, r, cache));
        }
    };
    readTable(kCacheQuery, cacheIds, true, out.cache_, out.cacheError_);
    readTable(kManualQuery, manualIds, false, out.manual_, out.manualError_);
    return out;
}

Result<std::optional<SourceData>> ResourceEntries::cached(int64_t id, const Config& cfg) const {
    // The query error is checked before the map, or a failed read would pass for a missing entry.
    // An id that was not in the set given to read() does look like a missing entry.
    if (cacheError_) return cacheFailure(*cacheError_);
    auto it = cache_.find(id);
    return cacheAnswer(it == cache_.end() ? nullptr : &it->second, cfg);
}

Result<SourceData> ResourceEntries::manual(int64_t id, const Config& cfg) const {
    if (manualError_) return manualFailure(*manualError_);
    auto it = manual_.find(id);
    return manualAnswer(it == manual_.end() ? nullptr : &it->second, id, cfg);
}

}  // namespace kvar
