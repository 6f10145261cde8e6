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
#include "kvar/client_values.h"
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
        klogFailure("⚠ Ошибка проверки принадлежности хоста для %s: %v", title, belongs.error());
        return false;
    }
    if (!*belongs) {
        handleClientMigration(hostname, client);
        return false;
    }
    klog("✓ Клиент %s принадлежит instance '%s', обрабатываю", title, client.WAFInstance);
    return true;
}

}  // namespace

bool reloadAngieWhenPortsReady(const std::string& clientTitle,
                               const std::vector<ResourceData>& resources, const PortPlan& plan) {
    klog("  → Конфиг Angie изменился, проверяем готовность контейнеров перед reload");
    struct Port {
        int64_t local, custom, id, container;
    };
    std::vector<Port> ports;
    for (const ResourceData& res : resources) {
        auto it = plan.find(res.L7ResourceID);
        if (it == plan.end()) continue;
        for (size_t i = 0; i < it->second.size(); ++i) {
            const PortMapping& m = it->second[i];
            int64_t n = static_cast<int64_t>(i) + 1;
            for (const auto& [custom, local] : m.HTTPSPorts)
                ports.push_back({local, custom, res.L7ResourceID, n});
            for (const auto& [custom, local] : m.HTTPPorts)
                ports.push_back({local, custom, res.L7ResourceID, n});
        }
    }
    // A port of a container that does not run is not ready, whatever accepts on it: a dead
    // engine's leftover port proxy accepts and holds connections for no one.
    std::map<int64_t, bool> runs;
    for (const Port& p : ports)
        if (!runs.contains(p.container))
            runs[p.container] =
                checkContainerStatus(dockerContainerName(clientTitle, p.container)).running;
    // The ports of running containers are probed all at once, so the log names each one that
    // does not listen yet.
    std::vector<int64_t> locals;
    for (const Port& p : ports)
        if (runs[p.container]) locals.push_back(p.local);
    std::vector<bool> listening = checkPortsListening("127.0.0.1", locals);
    int64_t total = static_cast<int64_t>(ports.size()), ready = 0;
    size_t probed = 0;
    for (const Port& p : ports) {
        if (!runs[p.container]) {
            klog("  ⚠ Порт %d (custom %d) для l7ResourceID %d: контейнер %s не запущен", p.local,
                 p.custom, p.id, dockerContainerName(clientTitle, p.container));
            continue;
        }
        if (listening[probed++]) {
            ++ready;
            continue;
        }
        klog("  ⚠ Порт %d (custom %d) для l7ResourceID %d не слушает!", p.local, p.custom, p.id);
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
        klogFailure("⚠ %v", *st);
        return false;
    }
    if (!belongsHere(db, hostname, client)) return false;
    // Before the stale markers go: they are judged by the container count.
    if (!acceptKVARClientValues(client, rows)) return false;
    cleanStaleDrainMarkers(client);

    std::vector<ResourceData> resources = fetchKVARResourcesData(db, rows, cfg);
    if (resources.empty()) {
        klogFailure("⚠ Нет ресурсов с данными для клиента %s, пропускаем", title);
        return false;
    }
    Result<PortPlan> plan = resolvePortsForClient(resources, allocator, client);
    if (!plan) {
        klogFailure("Ошибка выделения портов для клиента %s: %v", title, plan.error());
        return false;
    }
    Result<bool> frontChanged = generateAngieConfigsWithoutReload(title, resources, *plan, cfg);
    if (!frontChanged) {
        klogFailure("Ошибка генерации конфигов Angie для %s: %v", title, frontChanged.error());
        return false;
    }
    if (Status st = setupContainers(title, client, resources, *plan, cfg)) {
        klogFailure("Ошибка настройки контейнеров для %s: %v", title, *st);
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
