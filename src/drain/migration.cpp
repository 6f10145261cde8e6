#include "drain/migration.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string_view>
#include <vector>

#include "containers/client_names.h"
#include "containers/docker.h"
#include "core/fs.h"
#include "core/host_paths.h"
#include "core/log.h"
#include "drain/container_drain.h"
#include "drain/drain_decision.h"
#include "drain/drain_support.h"
#include "drain/markers.h"
#include "front/front_file.h"
#include "inventory/connection.h"
#include "inventory/queries.h"
#include "settings/settings.h"

namespace kvar {

namespace {

constexpr std::string_view kFrontMarkerPrefix = "kvar-angie-drain-";

// Names of the entries of `dir` for which `keep` holds, ascending. A directory that cannot
// be read is an error in the words of a failed open.
template <typename Keep>
Result<std::vector<std::string>> listNames(const std::string& dir, Keep keep) {
    Result<std::vector<DirEntry>> entries = listDirectory(dir);
    if (!entries) return std::unexpected(entries.error());
    std::vector<std::string> names;
    for (DirEntry& e : *entries)
        if (keep(e.name, e.isDirectory)) names.push_back(std::move(e.name));
    std::sort(names.begin(), names.end());
    return names;
}

// Every directory directly under /home/install/kvar: one client each. Files and links are
// not clients.
Result<std::vector<std::string>> clientDirectoryNames() {
    return listNames(hostPath("/home/install/kvar"),
                     [](const std::string&, bool isDirectory) { return isDirectory; });
}

// The file names in /tmp that the pattern "/tmp/kvar-angie-drain-*" matches. Listing by prefix
// instead of globbing keeps a sandbox root's own characters out of any pattern. A missing /tmp
// matches nothing, as a glob over it would.
Result<std::vector<std::string>> frontMarkerNames() {
    auto names = listNames(hostPath("/tmp"), [](const std::string& name, bool) {
        return name.starts_with(kFrontMarkerPrefix);
    });
    if (!names && !pathExists(hostPath("/tmp"), false)) return std::vector<std::string>{};
    return names;
}

// The client title of a front marker file: the name split at every "-", the pieces after the
// third joined again with "-", so a title with dashes survives. Empty when there are fewer than
// four pieces.
std::optional<std::string> titleOfFrontMarker(const std::string& fileName) {
    size_t pos = 0;
    for (int dashes = 0; dashes < 3; ++dashes) {
        pos = fileName.find('-', pos);
        if (pos == std::string::npos) return std::nullopt;
        ++pos;
    }
    return fileName.substr(pos);
}

bool frontFileExists(const std::string& clientTitle) {
    return pathExists(hostPath(angieConfigPath(clientTitle)));
}

// Marks every existing container of a client that should not be here, unless a marker shows
// the migration started already; returns how many were marked.
int markForMigration(const std::string& clientTitle) {
    if (hasContainerDrainMarker(clientTitle)) return 0;  // existing markers keep their times
    klog("    → Помечаю контейнеры для миграции");
    int marked = 0;
    for (int64_t n = 1; n <= kMaxDrainContainers; ++n) {
        std::string name = dockerContainerName(clientTitle, n);
        if (!checkContainerStatus(name).exists) continue;
        if (Status st = markContainerForDrain(name, true)) {
            klog("      ⚠ Ошибка пометки контейнера %s: %v", name, *st);
            continue;
        }
        klog("      ✓ Контейнер %s помечен для drain (миграция)", name);
        ++marked;
    }
    if (frontFileExists(clientTitle)) {
        if (Status st = markAngieConfigForDrain(clientTitle))
            klog("      ⚠ Ошибка пометки Angie конфига: %v", *st);
        else
            klog("      ✓ Angie конфиг помечен для удаления");
    }
    return marked;
}

// Whether the sweep takes the client as one this host should serve.
bool shouldBeHere(const std::vector<std::string>& hostInstances, const ClientInfo& client) {
    if (client.WAFInstance.empty()) {
        klog("    ℹ waf_instance не указан (NULL), ресурс может быть на любом хосте");
        return true;
    }
    return std::ranges::find(hostInstances, client.WAFInstance) != hostInstances.end();
}

void sweepClient(const std::vector<std::string>& hostInstances,
                 const std::map<std::string, Result<ClientInfo>>& rows,
                 const std::string& clientTitle, int& processed, int& marked) {
    if (!isValidClientTitle(clientTitle)) {
        klog("  ⚠ Директория %q пропущена: недопустимое название клиента", clientTitle);
        return;
    }
    klog("  → Проверка клиента: %s", clientTitle);
    auto client = rows.at(clientTitle);
    if (!client) {
        klog("    ⚠ Ошибка получения данных клиента из БД: %v", client.error());
        checkAndProcessExistingDrainMarkers(clientTitle, 0, processed);
        return;
    }
    if (shouldBeHere(hostInstances, *client)) {
        klog("    ✓ Клиент должен быть здесь, проверяю устаревшие drain-маркеры");
        checkAndProcessExistingDrainMarkers(clientTitle, client->ContainersCount, processed);
        return;
    }
    klog("    ⚠ Клиент %s не должен быть на этом хосте (waf_instance='%s')", clientTitle,
         client->WAFInstance);
    marked += markForMigration(clientTitle);
    processDrainingContainers(clientTitle, 0);
    ++processed;
}

// Takes the front file of a client whose migration drain ended off the host; with `reloads` the
// reload after the removal is left to the pass's front reload.
void removeDrainedFrontFile(const std::string& clientTitle, FrontReloads* reloads) {
    std::string marker = angieDrainMarkerPath(clientTitle);
    std::string front = hostPath(angieConfigPath(clientTitle));
    // The stored digest goes with the file, also when the file is gone already: were it kept, a
    // later generation of the same content would match it and never write the file again.
    if (!pathExists(front)) {
        klog("  Конфиг Angie для %s уже не существует, удаляю маркер", clientTitle);
        (void)removeFile(front + ".hash");
        removeMarkerFile(marker);
        return;
    }
    if (Status st = removeFileOrEmptyDirectory(front)) {
        klog("  ⚠ Ошибка удаления конфига Angie: %v", *st);
        return;  // the marker stays, the next front drain tries again
    }
    klog("  ✓ Конфиг Angie удалён: %s", front);
    (void)removeFile(front + ".hash");
    removeMarkerFile(marker);
    if (reloads) {
        reloads->owe();
        return;
    }
    // Outside the pass's one reload: a reload of its own, tested first as every reload is.
    FrontReloads own;
    own.owe();
    own.finish();
}

// Carries out one step of the front drain of a client's front file.
void actOnFrontDrain(const DrainStep& step, const std::string& clientTitle, FrontReloads* reloads) {
    using Action = DrainStep::Action;
    const std::string subject = "front file of " + clientTitle;
    switch (step.action) {
        case Action::Wait:
            klog("  ○ Конфиг Angie для %s в процессе drain [миграция] (осталось %d сек)",
                 clientTitle, step.left);
            noteDrainStep(describeDrainStep(step, subject));
            return;
        case Action::Cancel:
            klog("  ⚠ Клиент %s снова принадлежит этому хосту, ОТМЕНЯЮ удаление конфига",
                 clientTitle);
            noteDrainStep(describeDrainStep(step, subject));
            removeMarkerFile(angieDrainMarkerPath(clientTitle));
            return;
        case Action::Remove:
            klog("  → Клиент %s не принадлежит этому хосту, удаляю конфиг", clientTitle);
            noteDrainStep(describeDrainStep(step, subject));
            removeDrainedFrontFile(clientTitle, reloads);
            return;
        case Action::Nothing:  // left in place
        case Action::AskOwnership:
        case Action::RemoveLeftovers:
        case Action::Start:
            return;
    }
}

// One front marker through the front drain; with `reloads` the reload after a removal is left to
// the pass's front reload.
void drainFrontFile(Database& db, const std::string& hostname, const std::string& fileName,
                    int64_t now, FrontReloads* reloads) {
    std::optional<std::string> title = titleOfFrontMarker(fileName);
    if (!title) return;
    if (!isValidClientTitle(*title)) {
        klog("  ⚠ Маркер %q пропущен: недопустимое название клиента", fileName);
        return;
    }
    const std::string& clientTitle = *title;
    FrontDrainObservation seen{.marker = getAngieConfigDrainTimestamp(clientTitle), .now = now};
    DrainStep step = decideAskingOwnership(seen, decideFrontDrain, [&](const DrainStep& ended) {
        klog("  Конфиг Angie для %s завершил drain (прошло %d сек), проверяю актуальность...",
             clientTitle, ended.elapsed);
        return belongsToHostAgain(db, hostname, clientTitle);
    });
    actOnFrontDrain(step, clientTitle, reloads);
}

}  // namespace

void processAllDrainingContainersGlobally(Database& db,
                                          const std::vector<std::string>& hostInstances) {
    klog("\n--- Глобальная проверка клиентов и drain-контейнеров ---");
    auto titles = clientDirectoryNames();
    if (!titles) {
        klog("⚠ Не удалось прочитать директорию: %v", titles.error());
        return;
    }
    // The rows of every directory's client in one read; a title that could not name a client
    // is asked for by none.
    std::vector<std::string> valid;
    for (const std::string& title : *titles)
        if (isValidClientTitle(title)) valid.push_back(title);
    std::map<std::string, Result<ClientInfo>> rows;
    if (!valid.empty()) rows = getClientInfoByClientTitles(db, valid);
    int processed = 0;
    int marked = 0;
    for (const std::string& title : *titles)
        sweepClient(hostInstances, rows, title, processed, marked);
    if (marked > 0) klog("\n✓ Помечено для миграции: %d контейнеров", marked);
    if (processed == 0)
        klog("  Нет клиентов требующих обработки");
    else
        klog("✓ Обработано клиентов: %d", processed);
    processDrainingAngieConfigs();
}

void handleClientMigration(const std::string& hostname, const ClientInfo& client,
                           FrontReloads* front) {
    const std::string& title = client.ClientTitle;
    if (!isValidClientTitle(title)) {
        klog("⚠ Миграция пропущена: недопустимое название клиента %q", title);
        return;
    }
    klog(
        "⚠ Клиент %s должен быть на instance '%s', текущий хост '%s' не принадлежит этому "
        "instance",
        title, client.WAFInstance, hostname);
    klog("  Инициирую удаление контейнеров с текущего хоста (миграция)");
    for (int64_t n = 1; n <= kMaxDrainContainers; ++n) {
        std::string name = dockerContainerName(title, n);
        if (!checkContainerStatus(name).exists) continue;
        klog("  → Помечаю контейнер %s для drain (миграция, таймаут %d сек)", name,
             kMigrationDrainSeconds);
        if (Status st = markContainerForDrain(name, true)) klog("  ⚠ Ошибка пометки: %v", *st);
    }
    if (frontFileExists(title)) {
        klog("  → Помечаю конфиг Angie для удаления (миграция, таймаут %d сек)",
             kMigrationDrainSeconds);
        if (Status st = markAngieConfigForDrain(title))
            klog("  ⚠ Ошибка пометки конфига: %v", *st);
        else
            klog("  ✓ Конфиг Angie помечен для удаления");
    }
    processDrainingContainers(title, 0);
    processDrainingAngieConfigs(front);
    klog("  Контейнеры и конфиг будут удалены через %d сек после завершения соединений",
         kMigrationDrainSeconds);
}

void processDrainingAngieConfigs(FrontReloads* front) {
    int64_t now = unixNow();
    auto host = currentHostName();
    if (!host) {
        klog("⚠ Ошибка получения hostname: %v", host.error());
        return;
    }
    DrainDatabase db;
    auto names = frontMarkerNames();
    if (!names) {
        klog("⚠ Ошибка поиска маркеров Angie: %v", names.error());
        return;
    }
    for (const std::string& name : *names) drainFrontFile(db.get(), *host, name, now, front);
}

}  // namespace kvar
