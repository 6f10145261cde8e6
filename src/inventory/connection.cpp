#include "inventory/connection.h"

#include <algorithm>

#include "core/log.h"

namespace kvar {

Database::Params connectionParams(const Config& cfg, const std::string& host) {
    return {{"host", host},
            {"port", std::to_string(cfg.DBPort)},
            {"user", cfg.DBUser},
            {"password", cfg.DBPassword},
            {"dbname", cfg.DBName},
            {"sslmode", "disable"},
            {"application_name", "kvar-main"}};
}

namespace {

Database::Params paramsFor(const Config& cfg, const std::string& host,
                           const Database::Params& extra) {
    Database::Params p = connectionParams(cfg, host);
    for (const auto& [key, value] : extra) {
        auto same = std::ranges::find(p, key, &Database::Params::value_type::first);
        if (same != p.end())
            same->second = value;
        else
            p.emplace_back(key, value);
    }
    return p;
}

}  // namespace

// Opens and pings; the error of whichever step failed.
Result<Database> connectTo(const Config& cfg, const std::string& host,
                           const Database::Params& extra) {
    auto db = Database::open(paramsFor(cfg, host, extra));
    if (!db) return db;
    if (Status st = db->ping()) return std::unexpected(*st);
    return db;
}

// The error of the secondary is the text of the line that ends the attempt.
Result<Database> connectWithFailover(const Config& cfg, const Database::Params& extra,
                                     std::string* reached) {
    klog("Попытка подключения к первичной БД...");
    auto primary = connectTo(cfg, cfg.PrimaryDBHost, extra);
    if (primary) {
        klog("Успешное подключение к первичной БД: %s", cfg.PrimaryDBHost);
        if (reached) *reached = cfg.PrimaryDBHost;
        return primary;
    }
    klog("Не удалось подключиться к первичной БД: %v", primary.error());

    klog("Попытка подключения к вторичной БД...");
    auto secondary = Database::open(paramsFor(cfg, cfg.SecondaryDBHost, extra));
    if (!secondary)
        return std::unexpected(
            Error::wrap("Ошибка открытия соединения с вторичной БД: %w", secondary.error()));
    if (Status st = secondary->ping())
        return std::unexpected(Error::wrap("Ошибка подключения к вторичной БД: %w", *st));
    klog("Успешное подключение к вторичной БД: %s", cfg.SecondaryDBHost);
    if (reached) *reached = cfg.SecondaryDBHost;
    return secondary;
}

Database connectToDB(const Config& cfg) {
    auto db = connectWithFailover(cfg);
    if (!db) fatalf("%v", db.error());
    // A connection that drops later in the run comes back the same way, once per failed query.
    // Unlike the first connection, a failed reconnect does not end the run: the query's caller
    // gets the error and goes on as it does with any failed query.
    db->setReconnect([cfg]() -> Result<Database> {
        klog("⚠ Соединение с БД потеряно, переподключение");
        auto fresh = connectWithFailover(cfg);
        if (!fresh) klog("%v", fresh.error());
        return fresh;
    });
    return std::move(*db);
}

}  // namespace kvar
