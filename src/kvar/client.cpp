#include "kvar/client.h"

#include <map>

#include "containers/client_names.h"
#include "containers/docker.h"
#include "core/fs.h"
#include "core/host_paths.h"
#include "core/log.h"
#include "core/run_counters.h"
#include "drain/markers.h"
#include "drain/migration.h"
#include "front/front_file.h"
#include "inventory/queries.h"
#include "kvar/container_files.h"
#include "ports/port_probe.h"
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
bool belongsHere(Database& db, const std::string& hostname, const ClientInfo& client) {
    const std::string& title = client.ClientTitle;
    if (client.WAFInstance.empty()) {
        klog("ℹ Клиент %s не привязан к конкретному instance, обрабатываю", title);
        return true;
    }
    Result<bool> belongs = checkHostBelongsToInstance(db, hostname, client.WAFInstance);
    if (!belongs) {
        klog("⚠ Ошибка проверки принадлежности хоста для %s: %v", title, belongs.error());
        return false;
    }
    if (!*belongs) {
        handleClientMigration(hostname, client);
        return false;
    }
    klog("✓ Клиент %s принадлежит instance '%s', обрабатываю", title, client.WAFInstance);
    return true;
}

// Probes one local port; logs it when it does not accept connections.
bool probe(int64_t local, int64_t custom, int64_t id) {
    if (checkPortListening("127.0.0.1", local)) return true;
    klog("  ⚠ Порт %d (custom %d) для l7ResourceID %d не слушает!", local, custom, id);
    return false;
}

}  // namespace

bool reloadAngieWhenPortsReady(const std::string& clientTitle,
                               const std::vector<ResourceData>& resources, const PortPlan& plan) {
    klog("  → Конфиг Angie изменился, проверяем готовность контейнеров перед reload");
    // A port of a container that does not run is not ready, whatever accepts on it: a dead
    // engine's leftover port proxy accepts and holds connections for no one.
    std::map<int64_t, bool> runs;
    auto containerRuns = [&](int64_t n) {
        auto [it, fresh] = runs.try_emplace(n, false);
        if (fresh) it->second = checkContainerStatus(dockerContainerName(clientTitle, n)).running;
        return it->second;
    };
    int64_t total = 0, ready = 0;
    for (const ResourceData& res : resources) {
        auto it = plan.find(res.L7ResourceID);
        if (it == plan.end()) continue;
        for (size_t i = 0; i < it->second.size(); ++i) {
            const PortMapping& m = it->second[i];
            int64_t n = static_cast<int64_t>(i) + 1;
            // Every port is probed, so the log names each one that does not listen yet.
            for (const auto* ports : {&m.HTTPSPorts, &m.HTTPPorts}) {
                for (const auto& [custom, local] : *ports) {
                    ++total;
                    if (!containerRuns(n)) {
                        klog(
                            "  ⚠ Порт %d (custom %d) для l7ResourceID %d: контейнер %s не "
                            "запущен",
                            local, custom, res.L7ResourceID, dockerContainerName(clientTitle, n));
                        continue;
                    }
                    ready += probe(local, custom, res.L7ResourceID);
                }
            }
        }
    }
    klog("  → Портов готово: %d/%d", ready, total);
    if (ready == total) {
        klog("  ✓ Все порты слушают, безопасно перезагрузить Angie");
        // Only a reload that took the file makes it "unchanged" for the next run.
        if (!reloadAngie()) return false;
        recordAngieConfigApplied(clientTitle);
        return true;
    }
    ++runCounters().FrontReloadsDeferred;
    klog("⚠ Не все порты готовы, пропускаем reload Angie для безопасности");
    klog("  → Angie продолжит работать со старой конфигурацией");
    klog("  → При следующем запуске программы будет повторена попытка");
    // The front file's stored digest went when the file was installed and comes back only with
    // a reload, so the next run finds the file changed and repeats this check.
    return false;
}

bool processKVARClient(Database& db, const std::string& hostname, const std::string&,
                       const std::vector<AppsSettings>& rows, PortAllocator& allocator,
                       const Config& cfg, const ClientInfo& client) {
    const std::string& title = client.ClientTitle;
    logClientSettings(client);
    // The title names files, markers and containers: a title that could leave its directories
    // (or a connection string that could break its files) is refused before any of them.
    if (Status st = validateKVARClient(client)) {
        klog("⚠ %v", *st);
        return false;
    }
    if (!belongsHere(db, hostname, client)) return false;
    cleanStaleDrainMarkers(client);

    std::vector<ResourceData> resources = fetchKVARResourcesData(db, rows, cfg);
    if (resources.empty()) {
        klog("⚠ Нет ресурсов с данными для клиента %s, пропускаем", title);
        return false;
    }
    Result<PortPlan> plan = resolvePortsForClient(resources, allocator, client);
    if (!plan) {
        klog("Ошибка выделения портов для клиента %s: %v", title, plan.error());
        return false;
    }
    Result<bool> frontChanged = generateAngieConfigsWithoutReload(title, resources, *plan, cfg);
    if (!frontChanged) {
        klog("Ошибка генерации конфигов Angie для %s: %v", title, frontChanged.error());
        return false;
    }
    if (Status st = setupContainers(title, client, resources, *plan, cfg)) {
        klog("Ошибка настройки контейнеров для %s: %v", title, *st);
        return false;
    }
    if (*frontChanged)
        reloadAngieWhenPortsReady(title, resources, *plan);
    else
        klog("  ℹ Конфиг Angie не изменился, reload не требуется");
    klog("Клиент %s успешно обработан", title);
    return true;
}

}  // namespace kvar
