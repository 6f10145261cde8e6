/*
 * Reads two network lists from a single database row and builds the configuration from them,
 * falling back to the default configuration when the read fails at any step.
 */
#include "inventory/ips.h"

#include "core/log.h"

namespace kvar {

Result<std::pair<std::vector<std::string>, std::vector<std::string>>> loadIPsFromDB(Database& db) {
    auto rows = db.query("SELECT antibot_networks, waf_networks FROM ips WHERE id = 1");
    if (!rows)
        return std::unexpected(Error::wrap("ошибка чтения из таблицы ips: %w", rows.error()));
    if (rows->count() == 0) return std::unexpected(Error("записи с id=1 не найдено в таблице ips"));
    // Columns are fetched by position, so 0 and 1 have to follow the order of the SELECT list.
    auto antibot = rows->textArray(0, 0);
    if (!antibot)
        return std::unexpected(Error::wrap("ошибка чтения из таблицы ips: %w", antibot.error()));
    auto waf = rows->textArray(0, 1);
    if (!waf) return std::unexpected(Error::wrap("ошибка чтения из таблицы ips: %w", waf.error()));
    return std::make_pair(std::move(*antibot), std::move(*waf));
}

Config initConfig(Database& db, const Config&) {
    auto ips = loadIPsFromDB(db);
    // The two lists stand or fall together: if either column is unreadable, the other is dropped
    // too.
    if (!ips) {
        klog("⚠ Не удалось загрузить IP настройки из БД: %v", ips.error());
        klog("  Используются значения по умолчанию");
        return getDefaultConfig();
    }
    return configWithNetworks(std::move(ips->first), std::move(ips->second));
}

}  // namespace kvar
