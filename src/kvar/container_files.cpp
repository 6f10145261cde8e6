#include "kvar/container_files.h"

#include <sys/stat.h>

#include <functional>

#include "containers/client_names.h"
#include "core/fs.h"
#include "core/host_paths.h"
#include "core/log.h"
#include "core/run_counters.h"
#include "kvar/compose.h"
#include "kvar/container_lifecycle.h"
#include "kvar/credential_files.h"
#include "kvar/mime_types.h"
#include "kvar/nginx_conf.h"
#include "kvar/resource_config.h"
#include "ports/saved_ports.h"
#include "text/file_hash.h"

namespace kvar {

namespace {

enum class PathKind { Missing, Directory, Other };

PathKind kindOf(const std::string& path) {
    struct stat sb {};
    if (statPath(path, sb) != 0) return PathKind::Missing;
    return S_ISDIR(sb.st_mode) ? PathKind::Directory : PathKind::Other;
}

std::string digestOrEmpty(const std::string& path) {
    Result<std::string> h = getFileHash(path);
    return h ? *h : std::string();
}

Status makeDirectory(const std::string& path) {
    bool existed = pathExists(path);
    if (Status st = mkdirAll(path, 0755))
        return Error::wrap("ошибка создания директории %s: %w", path, *st);
    if (!existed) klog("    ✓ Создана директория: %s", path);
    return std::nullopt;
}

Status makeLogDirectory(const std::string& path) {
    bool existed = pathExists(path);
    if (Status st = mkdirAll(path, 0777))
        return Error::wrap("ошибка создания директории логов %s: %w", path, *st);
    // The container writes its logs as its own user, so the mode is set whatever the umask.
    if (Status st = setMode(path, 0777))
        return Error::wrap("ошибка установки прав для директории логов %s: %w", path, *st);
    if (!existed) klog("    ✓ Создана директория логов: %s (права: 0777)", path);
    return std::nullopt;
}

// Hooks that record what a change will need before the file is written.
BeforeWrite recordBefore(ContainerPending& pending, ContainerPending::Action action) {
    return [&pending, action] { return pending.record(action); };
}

// A configuration file bind-mounted into container n on its own (nginx.conf, mime.types).
struct MountedFile {
    std::string path;
    const char* name;   // as the log names it
    bool ownerOnly;     // readable by its owner alone: it may hold credentials
    bool sayUnchanged;  // an unchanged file is logged too
};

// Writes a mounted file through `write`, which gets what stood at the path and the hook to call
// before a change. A file made anew reaches the container only with a recreation; a directory
// in its place is removed; the file as it was is kept for a refused change, and a change counts
// for the container's test and reload.
Status writeMountedFile(const MountedFile& f, int64_t n, ContainerChanges& changes,
                        const std::function<Result<bool>(PathKind, const BeforeWrite&)>& write) {
    PathKind kind = kindOf(f.path);
    ContainerPending& pending = changes.pending.at(n);
    const bool madeAnew = kind != PathKind::Other;
    if (madeAnew) {
        if (Status st = pending.record(ContainerPending::Action::Recreate))
            return Error::wrap("ошибка генерации %s: %w", f.name, *st);
    }
    if (kind == PathKind::Directory) {
        klog("    ⚠ %s является директорией, удаляем...", f.name);
        (void)removeTree(f.path);  // a failure is left for the write that follows to report
    }
    // Owner-only before it is kept, so that taking back a refused change never widens it.
    if (f.ownerOnly && !madeAnew) restrictToOwner(f.path);
    // Bind-mounted as one file: put back in place, like it is written.
    FileBackup previous;
    previous.keep(f.path, FileBackup::Write::InPlace);
    Result<bool> changed = write(kind, recordBefore(pending, ContainerPending::Action::Reload));
    if (!changed) return Error::wrap("ошибка генерации %s: %w", f.name, changed.error());
    if (madeAnew) {
        if (f.ownerOnly) restrictToOwner(f.path);  // a umask may have taken the owner's own bits
        changes.mountsMadeAnew[n].push_back(f.path);
    }
    if (*changed) {
        countFileChanged(ProxyKind::Container);
        klog("    ✓ %s изменен: %s", f.name, f.path);
        changes.configChanged.insert(n);
        changes.previousConfig[n].push_back(std::move(previous));
    } else if (f.sayUnchanged) {
        klog("    ○ %s не изменился: %s", f.name, f.path);
    }
    return std::nullopt;
}

Status writeMainConfig(const std::string& title, int64_t n, const ClientInfo& client,
                       const Config& cfg, ContainerChanges& changes) {
    const std::string path = hostPath(mainConfigPath(title, n));
    return writeMountedFile(
        {path, "nginx.conf", true, true}, n, changes,
        [&](PathKind kind, const BeforeWrite& before) {
            // The pod address an earlier pass wrote stays.
            std::string podIP = kind == PathKind::Other ? extractPodIPFromConfig(path) : "";
            return generateNginxConf(path, client.KVARConfig.value_or(""), podIP, cfg, before);
        });
}

Status writeMimeTypes(const std::string& title, int64_t n, ContainerChanges& changes) {
    const std::string path = hostPath(mimeTypesPath(title, n));
    return writeMountedFile({path, "mime.types", false, false}, n, changes,
                            [&](PathKind, const BeforeWrite& before) {
                                return writeFileIfChanged(path, generateMimeTypes(), before);
                            });
}

// Writes every resource file of container n and collects the container's port mappings.
Status writeResourceFiles(const std::string& title, int64_t n,
                          const std::vector<ResourceData>& resources, const PortPlan& plan,
                          std::vector<PortMapping>& mappings, ContainerChanges& changes) {
    for (const ResourceData& res : resources) {
        auto it = plan.find(res.L7ResourceID);
        if (it == plan.end() || static_cast<int64_t>(it->second.size()) < n)
            return Error(
                strf("не найдены порты для l7ResourceID %d контейнер %d", res.L7ResourceID, n));
        mappings.push_back(it->second[static_cast<size_t>(n - 1)]);
        std::string path = hostPath(resourceConfigPath(title, n, res.L7ResourceID));
        std::string oldDigest = pathExists(path) ? digestOrEmpty(path) : std::string();
        FileBackup previous;
        previous.keep(path);
        if (Status st = generateNginxResourceConfig(
                path, res, recordBefore(changes.pending.at(n), ContainerPending::Action::Reload)))
            return Error::wrap("ошибка генерации конфига для ресурса: %w", *st);
        std::string newDigest = digestOrEmpty(path);
        if (oldDigest.empty()) {
            klog("    ✓ Создан конфиг ресурса: %s", path);
        } else if (oldDigest != newDigest) {
            klog("    ✓ Конфиг ресурса изменен: %s", path);
        } else {
            klog("    ○ Конфиг ресурса не изменился: %s", path);
            continue;
        }
        countFileChanged(ProxyKind::Container);
        changes.configChanged.insert(n);
        changes.previousConfig[n].push_back(std::move(previous));
    }
    return std::nullopt;
}

Status prepareContainer(const std::string& title, int64_t n, const ClientInfo& client,
                        const std::vector<ResourceData>& resources, const PortPlan& plan,
                        const Config& cfg, ContainerChanges& changes) {
    klog("  Обработка контейнера: %s", containerDirName(title, n));
    std::string containerDir = hostPath(containerDirectory(title, n));
    if (Status st = makeDirectory(containerDir)) return st;
    ContainerPending& pending =
        changes.pending.insert_or_assign(n, ContainerPending(containerDir)).first->second;
    std::string confDir = hostPath(resourceDirectory(title, n));
    std::string logDir = hostPath(logDirectory(title, n));
    bool confDirExisted = pathExists(confDir), logDirExisted = pathExists(logDir);
    // A mount source made anew reaches the container only with a recreation.
    if (!confDirExisted || !logDirExisted) {
        if (Status st = pending.record(ContainerPending::Action::Recreate)) return st;
    }
    if (Status st = makeDirectory(confDir)) return st;
    if (!confDirExisted) changes.mountsMadeAnew[n].push_back(confDir);
    if (Status st = makeLogDirectory(logDir)) return st;
    if (!logDirExisted) changes.mountsMadeAnew[n].push_back(logDir);
    if (Status st = writeMainConfig(title, n, client, cfg, changes)) return st;
    if (Status st = writeMimeTypes(title, n, changes)) return st;

    std::vector<PortMapping> mappings;
    if (Status st = writeResourceFiles(title, n, resources, plan, mappings, changes)) return st;
    klog("    → DEBUG порты контейнера %d:", n);
    for (size_t i = 0; i < mappings.size(); ++i)
        klog("      PortMapping[%d]: HTTP=%v, HTTPS=%v", i, mappings[i].HTTPPorts,
             mappings[i].HTTPSPorts);

    std::string compose = hostPath(composePath(title, n));
    const bool composeExisted = pathExists(compose);
    restrictToOwner(compose);
    Result<bool> changed =
        generateDockerCompose(compose, title, client, n, resources, cfg, mappings,
                              recordBefore(pending, ContainerPending::Action::Recreate));
    if (!changed) return Error::wrap("ошибка генерации docker-compose.yml: %w", changed.error());
    if (!composeExisted) restrictToOwner(compose);
    if (*changed) {
        countFileChanged(ProxyKind::Container);
        klog("    ✓ docker-compose.yml изменен: %s", compose);
        changes.composeChanged.insert(n);
    }
    if (Status st = saveContainerPorts(containerDir, n, resources, mappings))
        klog("    ⚠ Ошибка сохранения портов: %v", *st);
    return std::nullopt;
}

}  // namespace

Result<ContainerChanges> prepareContainerFiles(const std::string& clientTitle,
                                               const ClientInfo& client,
                                               const std::vector<ResourceData>& resources,
                                               const PortPlan& plan, const Config& cfg) {
    klog("Настройка контейнеров для %s", clientTitle);
    ContainerChanges changes;
    for (int64_t n = 1; n <= client.ContainersCount; ++n) {
        if (Status st = prepareContainer(clientTitle, n, client, resources, plan, cfg, changes))
            return std::unexpected(*st);
    }
    return changes;
}

Status setupContainers(const std::string& clientTitle, const ClientInfo& client,
                       const std::vector<ResourceData>& resources, const PortPlan& plan,
                       const Config& cfg, PortMover* mover) {
    ClientInfo checked = client;
    checked.ClientTitle = clientTitle;
    if (Status st = validateKVARClient(checked)) return st;
    Result<ContainerChanges> changes =
        prepareContainerFiles(clientTitle, client, resources, plan, cfg);
    if (!changes) return changes.error();
    // Once the files are in place the run stage only logs: it never fails the client.
    runContainers(clientTitle, client, resources, plan, *changes, mover);
    return std::nullopt;
}

}  // namespace kvar
