#include "drain/container_drain.h"

#include "core/log.h"

namespace kvar {

// Not built yet: each entry point says so in the log and changes nothing.

void processDrainingContainers(const std::string& clientTitle, int64_t) {
    klog("ℹ Обработка drain контейнеров %s: ещё не реализовано, шаг пропущен", clientTitle);
}

Status stopAndRemoveContainer(const std::string&, const std::string&, const std::string&) {
    return Error("остановка контейнера: ещё не реализовано");
}

void removeContainerFiles(const std::string&, int64_t) {}

Status cleanupClientDirectoryIfEmpty(const std::string&) {
    return Error("очистка директорий клиента: ещё не реализовано");
}

void checkAndProcessExistingDrainMarkers(const std::string& clientTitle, int64_t, int&) {
    klog("ℹ Проверка drain-маркеров %s: ещё не реализовано, шаг пропущен", clientTitle);
}

}  // namespace kvar
