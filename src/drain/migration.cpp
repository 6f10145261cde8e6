#include "drain/migration.h"

#include "core/log.h"

namespace kvar {

// Not built yet: each entry point says so in the log and changes nothing.

void processAllDrainingContainersGlobally(Database&, const std::string&) {
    klog(
        "ℹ Глобальная проверка отложенных удалений контейнеров: ещё не реализовано, шаг "
        "пропущен");
}

void handleClientMigration(const std::string&, const ClientInfo& client) {
    klog("ℹ Миграция клиента %s: ещё не реализовано, шаг пропущен", client.ClientTitle);
}

void processDrainingAngieConfigs() {
    klog("ℹ Проверка отложенных удалений Angie конфигов: ещё не реализовано, шаг пропущен");
}

}  // namespace kvar
