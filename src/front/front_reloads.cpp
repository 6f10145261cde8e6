#include "front/front_reloads.h"

#include <algorithm>
#include <map>
#include <utility>

#include "containers/client_names.h"
#include "containers/container_status.h"
#include "core/fs.h"
#include "core/fs_entries.h"
#include "core/host_paths.h"
#include "core/log.h"
#include "core/run_counters.h"
#include "ports/port_probe.h"

namespace kvar {

std::vector<FrontPort> frontPorts(const std::vector<ResourceData>& resources,
                                  const PortPlan& plan) {
    std::vector<FrontPort> ports;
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
    return ports;
}

bool FrontReloads::admit(const std::string& clientTitle, FrontInstall& install) {
    Status refused = testAngieConfig();
    if (!refused) {
        untested_ = false;
        return true;
    }
    klogFailure("❌ Конфиг Angie для %s отклонён проверкой: %v", clientTitle, *refused);
    takeBackAngieConfig(clientTitle, install, true);
    // A previous file without a stored digest was never known to load: a pass that stopped
    // between installing a refused text and taking it back leaves just that. Kept, it would
    // refuse every later test of every client, so it has to pass the test itself or go.
    const std::string path = hostPath(angieConfigPath(clientTitle));
    if (install.oldDigest.empty() && pathExists(path) && testAngieConfig()) {
        if (Result<bool> removed = removeFile(path); removed)
            klog("  → Прежний конфиг Angie без сохранённого хеша тоже отклонён, удалён: %s", path);
        else
            klogFailure("  ❌ Не удалось удалить отклонённый конфиг Angie %s: %v", path,
                        removed.error());
    }
    klog("  → Angie продолжит работать со старой конфигурацией");
    // The files are again the ones the last passing test saw, unless the take-back failed.
    untested_ = true;
    return false;
}

void FrontReloads::add(const std::string& clientTitle, std::vector<FrontPort> ports,
                       FrontInstall install) {
    klog("  → Конфиг Angie изменился и принят проверкой, reload после всех клиентов");
    waiting_.push_back({clientTitle, std::move(ports), std::move(install)});
}

void FrontReloads::owe() {
    owed_ = true;
    untested_ = true;
}

std::vector<bool> FrontReloads::checkReadiness() {
    // A port of a container that does not run is not ready, whatever accepts on it: a dead
    // engine's leftover port proxy accepts and holds connections for no one.
    std::map<std::string, bool> runs;
    auto running = [&](const Waiting& w, const FrontPort& p) {
        std::string name = dockerContainerName(w.title, p.container);
        auto it = runs.find(name);
        if (it == runs.end()) it = runs.emplace(name, checkContainerStatus(name).running).first;
        return it->second;
    };
    // The ports of every waiting client's running containers are probed all at once: the
    // check takes one probe's time whatever the number of clients.
    std::vector<int64_t> locals;
    for (const Waiting& w : waiting_)
        for (const FrontPort& p : w.ports)
            if (running(w, p)) locals.push_back(p.local);
    std::vector<bool> listening = checkPortsListening("127.0.0.1", locals);

    std::vector<bool> ready;
    size_t probed = 0;
    for (const Waiting& w : waiting_) {
        klog("Клиент %s:", w.title);
        klog("  → Конфиг Angie изменился, проверяем готовность контейнеров перед reload");
        int64_t total = static_cast<int64_t>(w.ports.size()), good = 0;
        for (const FrontPort& p : w.ports) {
            if (!running(w, p)) {
                klog("  ⚠ Порт %d (custom %d) для l7ResourceID %d: контейнер %s не запущен",
                     p.local, p.custom, p.resourceID, dockerContainerName(w.title, p.container));
                continue;
            }
            if (listening[probed++]) {
                ++good;
                continue;
            }
            klog("  ⚠ Порт %d (custom %d) для l7ResourceID %d не слушает!", p.local, p.custom,
                 p.resourceID);
        }
        klog("  → Портов готово: %d/%d", good, total);
        ready.push_back(good == total);
    }
    return ready;
}

void FrontReloads::finish() {
    if (waiting_.empty() && !owed_) return;
    std::vector<bool> ready;
    if (!waiting_.empty()) {
        klog("\n--- Готовность контейнеров перед reload Angie (клиентов: %d) ---", waiting_.size());
        ready = checkReadiness();
    }
    std::vector<Waiting> loaded;
    const bool anyReady = std::find(ready.begin(), ready.end(), true) != ready.end();
    const bool reloading = anyReady || owed_;
    for (size_t i = 0; i < waiting_.size(); ++i) {
        Waiting& w = waiting_[i];
        if (ready[i]) {
            loaded.push_back(std::move(w));
            continue;
        }
        ++runCounters().FrontReloadsDeferred;
        if (reloading)
            klog("⚠ Не все порты клиента %s готовы, его новый конфиг Angie не загружается",
                 w.title);
        else
            klog("⚠ Не все порты готовы, пропускаем reload Angie для безопасности");
        klog("  → Angie продолжит работать со старой конфигурацией");
        klog("  → При следующем запуске программы будет повторена попытка");
        // Taken back, so the files on disk stay the ones the front runs; the digest stays
        // absent, so the next pass installs the file again and repeats this check.
        takeBackAngieConfig(w.title, w.install, false);
        untested_ = true;
    }
    waiting_.clear();
    owed_ = false;
    if (!reloading) return;
    if (loaded.size() == 1)
        klog("  ✓ Все порты слушают, безопасно перезагрузить Angie");
    else if (loaded.size() > 1)
        klog("  ✓ Все порты слушают у клиентов: %d, один reload Angie для всех", loaded.size());
    if (untested_) {
        if (Status refused = testAngieConfig()) {
            // Every file of this pass goes back: the front keeps running what it ran.
            klogFailure("❌ Конфигурация Angie отклонена проверкой перед reload: %v", *refused);
            for (Waiting& w : loaded) takeBackAngieConfig(w.title, w.install, false);
            klog("  → Angie продолжит работать со старой конфигурацией");
            return;
        }
        untested_ = false;
    }
    // Only a reload that took the files makes them "unchanged" for the next run.
    if (!reloadAngie()) return;
    for (const Waiting& w : loaded) recordAngieConfigApplied(w.title);
}

}  // namespace kvar
