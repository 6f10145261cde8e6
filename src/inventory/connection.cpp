#include "inventory/connection.h"

#include "core/log.h"

namespace kvar {

Database::Params connectionParams(const Config& cfg, const std::string& host) {
    return {{"host", host},         {"port", std::to_string(cfg.DBPort)},
            {"user", cfg.DBUser},   {"password", cfg.DBPassword},
            {"dbname", cfg.DBName}, {"sslmode", "disable"}};
}

namespace {

// Opens and pings; the error of whichever step failed.
Result<Database> openAndPing(const Config& cfg, const std::string& host) {
    auto db = Database::open(connectionParams(cfg, host));
    if (!db) return db;
    if (Status st = db->ping()) return std::unexpected(*st);
    return db;
}

}  // namespace

Database connectToDB(const Config& cfg) {
    klog("Попытка подключения к первичной БД...");
    auto primary = openAndPing(cfg, cfg.PrimaryDBHost);
    if (primary) {
        klog("Успешное подключение к первичной БД: %s", cfg.PrimaryDBHost);
        return std::move(*primary);
    }
    klog("Не удалось подключиться к первичной БД: %v", primary.error());

    klog("Попытка подключения к вторичной БД...");
    auto secondary = Database::open(connectionParams(cfg, cfg.SecondaryDBHost));
    if (!secondary) fatalf("Ошибка открытия соединения с вторичной БД: %v", secondary.error());
    if (Status st = secondary->ping()) fatalf("Ошибка подключения к вторичной БД: %v", *st);
    klog("Успешное подключение к вторичной БД: %s", cfg.SecondaryDBHost);
    return std::move(*secondary);
}

}  // namespace kvar
