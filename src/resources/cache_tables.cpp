#include "resources/cache_tables.h"

#include <string>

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
            EXTRACT(EPOCH FROM (NOW() - updated_at)) / 60 AS age_minutes
        FROM zt_info
        WHERE sid = $1
)";

constexpr const char* kManualQuery = R"(
        SELECT
            domain_name,
            aliases,
            origins
        FROM manual_info
        WHERE sid = $1
)";

// The three text columns of either table.
struct EntryTexts {
    std::optional<std::string> domain, aliases, origins;
};

EntryTexts readTexts(const Rows& rows) {
    return {rows.nullableText(0, 0), rows.nullableText(0, 1), rows.nullableText(0, 2)};
}

// Server name, aliases and origins of an entry; `table` names it in the parse errors.
Result<SourceData> decodeEntry(const EntryTexts& e, const Config& cfg, std::string_view table) {
    SourceData d;
    d.ServerName = e.domain.value_or("");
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
    if (!set || text.empty() || text == "null") return out;
    auto json = parseJSON(text);
    if (!json) return std::unexpected(json.error());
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
    for (auto& o : all)
        if (!isIPInWAFNetworks(o.IP, networks)) kept.push_back(std::move(o));
    return kept;
}

Result<std::optional<SourceData>> getResourceDataFromCache(Database& db, int64_t id,
                                                           const Config& cfg) {
    auto fail = [](const Error& e) {
        return std::unexpected(Error::wrap("ошибка чтения из zt_info: %w", e));
    };
    auto rows = db.query(kCacheQuery, {std::to_string(id)});
    if (!rows) return fail(rows.error());
    if (rows->count() == 0) return std::optional<SourceData>();
    EntryTexts texts = readTexts(*rows);
    auto age = rows->nullableFloat64(0, 4);
    if (!age) return fail(age.error());
    if (!age->has_value()) {
        klog("  ⚠ updated_at не заполнен в кеше, обращаюсь к API");
        return std::optional<SourceData>();
    }
    double minutes = **age < 0 ? 0.0 : **age;
    if (minutes > kCacheFreshMinutes) {
        klog("  ⚠ Данные в кеше устарели (возраст: %.1f мин), обращаюсь к API", minutes);
        return std::optional<SourceData>();
    }
    klog("  ✓ Данные из кеша актуальны (возраст: %.1f мин)", minutes);
    auto data = decodeEntry(texts, cfg, "zt_info");
    if (!data) return std::unexpected(data.error());
    return std::optional<SourceData>(std::move(*data));
}

Result<SourceData> getResourceDataFromManualInfo(Database& db, int64_t id, const Config& cfg) {
    auto rows = db.query(kManualQuery, {std::to_string(id)});
    if (!rows)
        return std::unexpected(Error::wrap("ошибка чтения из manual_info: %w", rows.error()));
    if (rows->count() == 0)
        return std::unexpected(Error(strf("данные не найдены в manual_info для sid=%d", id)));
    return decodeEntry(readTexts(*rows), cfg, "manual_info");
}

}  // namespace kvar
