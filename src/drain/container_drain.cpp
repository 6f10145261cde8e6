#include "drain/container_drain.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "containers/client_names.h"
#include "containers/docker.h"
#include "core/fs.h"
#include "core/host_paths.h"
#include "core/log.h"
#include "drain/drain_decision.h"
#include "drain/drain_support.h"
#include "drain/markers.h"
#include "front/front_file.h"
#include "ports/saved_ports.h"
#include "settings/settings.h"

namespace kvar {

namespace {

// An unfit title must never become a path that is removed: an empty one would name the parent
// directories of every client.
bool titleRefused(const std::string& clientTitle) {
    if (isValidClientTitle(clientTitle)) return false;
    klog("⚠ Drain контейнеров пропущен: недопустимое название клиента %q", clientTitle);
    return true;
}

// The first surplus number; container numbers start at 1 whatever the count says.
int64_t firstSurplus(int64_t containersCount) {
    if (containersCount >= kMaxDrainContainers) return kMaxDrainContainers + 1;
    return std::max<int64_t>(containersCount + 1, 1);
}

void removeContainer(const std::string& clientTitle, int64_t n, const std::string& name) {
    std::string compose = hostPath(composePath(clientTitle, n));
    // A container removed by hand may have taken its compose file along; then there is no
    // project left to take down, only files.
    bool gone = !pathExists(compose);
    if (Status st = gone ? Status()
                         : stopAndRemoveContainer(name, compose,
                                                  hostPath(containerDirectory(clientTitle, n)))) {
        // Directories and marker stay; the marker's old time makes the next run retry at once.
        klog("  ⚠ Ошибка удаления контейнера %s: %v", name, *st);
        return;
    }
    if (gone) removeMarkerFile(containerDrainMarkerPath(name));
    removeContainerFiles(clientTitle, n);
    if (Status st = cleanupClientDirectoryIfEmpty(clientTitle))
        klog("  ⚠ Ошибка очистки директорий клиента: %v", *st);
}

// What the drain of surplus container `name` sees; the marker is read only for a container
// that is there.
SurplusObservation observeSurplus(const std::string& name, int64_t now) {
    SurplusObservation seen;
    seen.exists = checkContainerStatus(name).exists;
    seen.now = now;
    if (seen.exists)
        seen.marker = getContainerDrainInfo(name);
    else
        seen.markerPresent = drainMarkerPresent(containerDrainMarkerPath(name));
    return seen;
}

// Carries out one step of a surplus container's drain.
void actOnSurplus(const DrainStep& step, const std::string& clientTitle, int64_t n,
                  const std::string& name) {
    using Action = DrainStep::Action;
    const char* kind = step.migration ? "миграция" : "масштабирование";
    switch (step.action) {
        case Action::Nothing:
        case Action::AskOwnership:
            return;
        case Action::RemoveLeftovers:
            // Gone before its drain ended (removed by hand): nothing is left to drain, but its
            // project's network, its directories and the marker are, as at a drain's end.
            klog("  Удаляю файл-маркер для несуществующего контейнера %s", name);
            noteDrainStep(describeDrainStep(step, name));
            removeContainer(clientTitle, n, name);
            return;
        case Action::Start:
            klog("  Контейнер %s больше не нужен, помечаем для drain", name);
            if (Status st = markContainerForDrain(name, false)) {
                klog("  ⚠ Ошибка пометки контейнера для drain: %v", *st);
                return;
            }
            klog("  ✓ Контейнер %s помечен для drain, удаление через %d сек", name,
                 kScalingDrainSeconds);
            noteDrainStep(describeDrainStep(step, name));
            return;
        case Action::Wait:
            klog("  ○ Контейнер %s в процессе drain [%s] (осталось %d сек)", name, kind, step.left);
            noteDrainStep(describeDrainStep(step, name));
            return;
        case Action::Cancel:
            klog("  ⚠ Клиент %s снова принадлежит этому хосту, ОТМЕНЯЮ удаление контейнера %s",
                 clientTitle, name);
            noteDrainStep(describeDrainStep(step, name));
            removeMarkerFile(containerDrainMarkerPath(name));
            return;
        case Action::Remove:
            if (step.migration)
                klog("  → Клиент %s не принадлежит этому хосту, удаляю контейнер %s", clientTitle,
                     name);
            else
                klog("  Контейнер %s завершил drain [%s] (прошло %d сек), удаляем", name, kind,
                     step.elapsed);
            noteDrainStep(describeDrainStep(step, name));
            removeContainer(clientTitle, n, name);
            return;
    }
}

// Moves surplus container n one step along its drain.
void drainContainer(Database& db, const std::string& hostname, const std::string& clientTitle,
                    int64_t n, int64_t now) {
    std::string name = dockerContainerName(clientTitle, n);
    SurplusObservation seen = observeSurplus(name, now);
    DrainStep step = decideAskingOwnership(seen, decideSurplusDrain, [&](const DrainStep& ended) {
        klog("  Контейнер %s завершил drain [миграция] (прошло %d сек), проверяю актуальность...",
             name, ended.elapsed);
        return belongsToHostAgain(db, hostname, clientTitle);
    });
    actOnSurplus(step, clientTitle, n, name);
}

}  // namespace

void processDrainingContainers(const std::string& clientTitle, int64_t containersCount) {
    if (titleRefused(clientTitle)) return;
    int64_t now = unixNow();
    auto host = currentHostName();
    if (!host) {
        klog("⚠ Ошибка получения hostname: %v", host.error());
        return;
    }
    DrainDatabase db;
    for (int64_t n = firstSurplus(containersCount); n <= kMaxDrainContainers; ++n)
        drainContainer(db.get(), *host, clientTitle, n, now);
}

Status stopAndRemoveContainer(const std::string& containerName, const std::string& composeFile,
                              const std::string& containerDir) {
    klog("  Остановка контейнера %s", containerName);
    CommandResult r = composeDownVolumes(composeFile, containerDir);
    if (r.error)
        return Error::wrap("ошибка остановки контейнера: %w, output: %s", *r.error, r.output);
    removeMarkerFile(containerDrainMarkerPath(containerName));
    klogDone("  ✓ Контейнер %s остановлен и удалён", containerName);
    return std::nullopt;
}

void removeContainerFiles(const std::string& clientTitle, int64_t containerNum) {
    if (titleRefused(clientTitle)) return;
    const std::string dirs[] = {containerDirectory(clientTitle, containerNum),
                                configDirectory(clientTitle, containerNum),
                                logDirectory(clientTitle, containerNum)};
    for (const std::string& dir : dirs) {
        std::string path = hostPath(dir);
        if (!pathExists(path)) continue;
        klog("  Удаление директории: %s", path);
        if (Status st = removeTree(path))
            klog("  ⚠ Ошибка удаления %s: %v", path, *st);
        else
            klog("  ✓ Удалена директория: %s", path);
    }
}

Status cleanupClientDirectoryIfEmpty(const std::string& clientTitle) {
    if (!isValidClientTitle(clientTitle))
        return Error(strf("недопустимое название клиента %q, директории не тронуты", clientTitle));
    std::string dir = hostPath("/home/install/conf/kvar-nginx/" + clientTitle);
    struct stat st {};
    if (statPath(dir, st) == ENOENT) return std::nullopt;

    Result<std::vector<DirEntry>> entries = listDirectory(dir);
    if (!entries) return Error(strf("ошибка чтения директории %s", dir), entries.error());
    for (const DirEntry& e : *entries) {
        // A link to a directory is not a container's directory.
        if (e.isDirectory && e.name.starts_with("kvar-agent")) return std::nullopt;
    }

    klog("  ✓ У клиента %s не осталось контейнеров, удаляем директории клиента", clientTitle);
    removeTree(dir);
    std::string clientDir = hostPath(clientDirectory(clientTitle));
    if (pathExists(clientDir)) removeTree(clientDir);
    // Without its digest the next generation of the front file counts as a change.
    std::string digest = hostPath(angieConfigPath(clientTitle) + ".hash");
    if (pathExists(digest)) (void)removeFile(digest);
    return std::nullopt;
}

bool hasContainerDrainMarker(const std::string& clientTitle) {
    for (int64_t n = 1; n <= kMaxDrainContainers; ++n)
        if (drainMarkerPresent(containerDrainMarkerPath(dockerContainerName(clientTitle, n))))
            return true;
    return false;
}

void checkAndProcessExistingDrainMarkers(const std::string& clientTitle, int64_t containersCount,
                                         int& processed) {
    if (titleRefused(clientTitle)) return;
    if (!hasContainerDrainMarker(clientTitle) &&
        !drainMarkerPresent(angieDrainMarkerPath(clientTitle)))
        return;
    klog("    → Найдены drain-маркеры, обрабатываю");
    processDrainingContainers(clientTitle, containersCount);
    ++processed;
}

}  // namespace kvar
