#include "kvar/client.h"

#include <set>
#include <utility>

#include "containers/client_names.h"
#include "containers/container_status.h"
#include "containers/docker.h"
#include "core/fs.h"
#include "core/host_paths.h"
#include "core/log.h"
#include "core/run_counters.h"
#include "drain/markers.h"
#include "drain/migration.h"
#include "front/front_file.h"
#include "front/front_reloads.h"
#include "inventory/pass_inventory.h"
#include "kvar/client_values.h"
#include "kvar/container_files.h"
#include "kvar/container_lifecycle.h"
#include "ports/saved_ports.h"
#include "resources/selection.h"

namespace kvar {

namespace {

void logClientSettings(const ClientInfo& client) {
    klog("Количество контейнеров: %d", client.ContainersCount);
    // The connection string carries the vendor's credentials: only whether it is set is shown.
    if (client.KVARConfig)
        klog("KVAR Config: установлен (скрыт для безопасности)");
    else
        klog("KVAR Config: не установлен");
    if (client.FluentBitPort) klog("Fluent Bit Port: %d", *client.FluentBitPort);
}

// Whether the client is to be served here. A client whose instance no longer lists this host is
// handed to the migration drain.
bool belongsHere(const PassInventory& inv, const ClientInfo& client, FrontReloads& front) {
    if (clientServedHere(inv.instances(), client)) return true;
    handleClientMigration(inv.hostname(), client, &front);
    return false;
}

}  // namespace

bool processKVARClient(const PassInventory& inv, const std::string&,
                       const std::vector<AppsSettings>& rows, PortAllocator& allocator,
                       KVARPass& pass, const Config& cfg, const ClientInfo& client) {
    const std::string& title = client.ClientTitle;
    logClientSettings(client);
    // The title names files, markers and containers: a title that could leave its directories
    // (or a connection string that could break its files) is refused before any of them.
    if (Status st = validateKVARClient(client)) {
        klogFailure("⚠ %v", *st);
        return false;
    }
    if (!belongsHere(inv, client, pass.front())) return false;
    // Before the stale markers go: they are judged by the container count.
    if (!acceptKVARClientValues(client, rows)) return false;
    cleanStaleDrainMarkers(client);

    std::vector<ResourceData> resources = fetchKVARResourcesData(inv.entries(), rows, cfg);
    if (resources.empty()) {
        klogFailure("⚠ Нет ресурсов с данными для клиента %s, пропускаем", title);
        return false;
    }
    Result<PortPlan> plan = resolvePortsForClient(resources, allocator, client);
    if (!plan) {
        klogFailure("Ошибка выделения портов для клиента %s: %v", title, plan.error());
        return false;
    }
    Result<FrontInstall> frontFile = installAngieConfig(title, resources, *plan, cfg);
    if (!frontFile) {
        klogFailure("Ошибка генерации конфигов Angie для %s: %v", title, frontFile.error());
        return false;
    }
    bool changed = frontFile->changed;
    if (changed) pass.front().installed(title, std::move(*frontFile));
    pass.prepared(client, std::move(resources), std::move(*plan), changed);
    return true;
}

Status KVARPass::writeFilesOnly(Prepared& p, const Config& cfg, const Error& why) {
    const std::string& title = p.client.ClientTitle;
    klog(
        "  ⚠ Docker Engine не отвечает (%v): контейнеры %s не запускаются и не перезагружаются, "
        "файлы записываются для следующего прохода",
        why, title);
    Result<ContainerChanges> changes =
        prepareContainerFiles(title, p.client, p.resources, p.plan, cfg);
    // No container can be ready: the front keeps the file it runs, and the next pass installs
    // the new one again.
    if (p.frontChanged) front_.takeBack(title);
    if (!changes) return changes.error();
    return std::nullopt;
}

void KVARPass::rewriteFront(Prepared& p, const Config& cfg) {
    const std::string& title = p.client.ClientTitle;
    Result<FrontInstall> install = installAngieConfig(title, p.resources, p.plan, cfg);
    if (!install) {
        klogFailure("Ошибка генерации конфигов Angie для %s: %v", title, install.error());
        return;
    }
    if (!install->changed) return;
    klog("  → Конфиг Angie записан для новых портов клиента %s", title);
    front_.rewritten(title, std::move(*install));
    p.frontChanged = true;
}

void KVARPass::prepared(ClientInfo client, std::vector<ResourceData> resources, PortPlan plan,
                        bool frontChanged) {
    clients_.push_back({std::move(client), std::move(resources), std::move(plan), frontChanged});
}

void KVARPass::runContainers(const Config& cfg, PortAllocator& allocator) {
    // The front is every tenant's: a file it refuses goes back before any container is touched.
    std::set<std::string> refused = front_.test();
    // Once the engine does not answer, no client of this pass asks it again.
    Status engineDown;
    for (Prepared& p : clients_) {
        const std::string& title = p.client.ClientTitle;
        klog("\n--- Контейнеры клиента: %s ---", title);
        if (refused.contains(title)) {
            klog("  → Конфиг Angie клиента %s отклонён, контейнеры не изменяются", title);
            recountClientFailed("kvar");
            continue;
        }
        if (!engineDown) engineDown = engineListingError();
        if (engineDown) {
            runCounters().EngineUnreachable = true;
            if (Status st = writeFilesOnly(p, cfg, *engineDown)) {
                klogFailure("Ошибка настройки контейнеров для %s: %v", title, *st);
                recountClientFailed("kvar");
            }
            continue;
        }
        PortMover mover{&allocator, &cfg, &p.plan};
        Status st = setupContainers(title, p.client, p.resources, p.plan, cfg, &mover);
        if (!st && mover.moved) rewriteFront(p, cfg);
        if (st) {
            klogFailure("Ошибка настройки контейнеров для %s: %v", title, *st);
            // The new front file would send traffic to containers that failed: the front keeps
            // the old one, and the next pass installs it again.
            if (p.frontChanged) front_.takeBack(title);
            recountClientFailed("kvar");
            continue;
        }
        if (p.frontChanged)
            front_.add(title, frontPorts(p.resources, p.plan));
        else
            klog("  ℹ Конфиг Angie не изменился, reload не требуется");
        klog("Клиент %s успешно обработан", title);
    }
    clients_.clear();
}

}  // namespace kvar
