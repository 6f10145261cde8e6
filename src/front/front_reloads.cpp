#include "front/front_reloads.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "containers/client_names.h"
#include "containers/container_status.h"
#include "core/fs.h"
#include "core/fs_entries.h"
#include "core/host_paths.h"
#include "core/log.h"
#include "core/run_counters.h"
#include "ports/port_door.h"

namespace kvar {

namespace {

std::string frontFileOf(const std::string& title) {
    return hostPath(angieConfigPath(title));
}

// Whether the front's words name the client's front file ("in PATH:LINE"): the front names
// the file of the directive it refused, wherever it keeps its copy.
bool names(const std::string& output, const std::string& title) {
    return output.find("/angie-kvar-" + title + ".conf:") != std::string::npos;
}

}  // namespace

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

FrontReloads::Installed* FrontReloads::find(const std::string& title) {
    for (Installed& in : files_)
        if (in.title == title) return &in;
    return nullptr;
}

void FrontReloads::installed(const std::string& clientTitle, FrontInstall install) {
    Installed in;
    in.title = clientTitle;
    in.install = std::move(install);
    files_.push_back(std::move(in));
    untested_ = true;
}

void FrontReloads::rewritten(const std::string& clientTitle, FrontInstall install) {
    untested_ = true;
    if (find(clientTitle) != nullptr) return;
    Installed in;
    in.title = clientTitle;
    in.install = std::move(install);
    in.tested = true;  // by the test before the reload
    files_.push_back(std::move(in));
}

void FrontReloads::refuse(Installed& in, const Status& why, std::set<std::string>& refused) {
    in.tested = true;
    refused.insert(in.title);
    klogFailure("❌ Конфиг Angie для %s отклонён проверкой: %v", in.title, *why);
    takeBackAngieConfig(in.title, in.install, true);
    // A previous file without a stored digest was never known to load: a pass that stopped
    // between installing a refused text and taking it back leaves just that. Kept, it would
    // refuse every later test of every client, so it has to pass the test itself or go.
    const std::string path = frontFileOf(in.title);
    if (in.install.oldDigest.empty() && pathExists(path) && testAngieConfig().error) {
        if (Result<bool> removed = removeFile(path); removed)
            klog("  → Прежний конфиг Angie без сохранённого хеша тоже отклонён, удалён: %s", path);
        else
            klogFailure("  ❌ Не удалось удалить отклонённый конфиг Angie %s: %v", path,
                        removed.error());
    }
    klog("  → Angie продолжит работать со старой конфигурацией");
}

void FrontReloads::testOneByOne(std::vector<Installed*> untested, const Status& why,
                                std::set<std::string>& refused) {
    klog("  → Отказ не указывает на конфиг клиента, проверяем новые конфиги Angie по одному");
    // The new files are read back only here, the one place that puts them in again.
    std::vector<std::optional<std::string>> content;
    for (Installed* in : untested) {
        Result<std::string> text = readFile(frontFileOf(in->title));
        content.push_back(text ? std::optional<std::string>(*text) : std::nullopt);
        (void)in->install.previous.restore();
    }
    if (Status base = testAngieConfig().error) {
        // The front refuses what it ran before this pass: nothing of this pass can be loaded.
        klogFailure("❌ Конфигурация Angie отклонена и без новых конфигов этого прохода: %v", *base);
        for (Installed* in : untested) {
            in->tested = true;
            takeBackAngieConfig(in->title, in->install, true);
            refused.insert(in->title);
            klogFailure("❌ Конфиг Angie для %s не проверен: %v", in->title, *why);
        }
        return;
    }
    for (size_t i = 0; i < untested.size(); ++i) {
        Installed* in = untested[i];
        Status st = content[i] ? writeFileAtomic(frontFileOf(in->title), *content[i])
                               : Status(Error("новый конфиг не прочитан"));
        if (st) {
            in->tested = true;
            refused.insert(in->title);
            klogFailure("❌ Не удалось вернуть новый конфиг Angie для %s: %v", in->title, *st);
            takeBackAngieConfig(in->title, in->install, true);
            continue;
        }
        if (Status refusal = testAngieConfig().error) refuse(*in, refusal, refused);
        in->tested = true;
    }
}

std::set<std::string> FrontReloads::test() {
    std::set<std::string> refused;
    auto untested = [&] {
        std::vector<Installed*> out;
        for (Installed& in : files_)
            if (!in.tested) out.push_back(&in);
        return out;
    };
    if (untested().empty()) return refused;
    klog("\n--- Проверка конфигурации Angie (новых конфигов: %d) ---", untested().size());
    // Each round takes back at least one file, so the rounds end.
    while (true) {
        FrontTest t = testAngieConfig();
        if (!t.error) break;
        std::vector<Installed*> named;
        for (Installed* in : untested())
            if (names(t.output, in->title)) named.push_back(in);
        if (named.empty()) {
            testOneByOne(untested(), t.error, refused);
            break;
        }
        for (Installed* in : named) refuse(*in, t.error, refused);
    }
    for (Installed* in : untested()) in->tested = true;
    untested_ = false;
    if (refused.empty()) klog("  ✓ Новые конфиги Angie приняты проверкой");
    return refused;
}

void FrontReloads::takeBack(const std::string& clientTitle) {
    Installed* in = find(clientTitle);
    if (in == nullptr) return;
    takeBackAngieConfig(in->title, in->install, false);
    in->waiting = false;
    untested_ = true;
}

void FrontReloads::add(const std::string& clientTitle, std::vector<FrontPort> ports) {
    Installed* in = find(clientTitle);
    if (in == nullptr) return;
    klog("  → Конфиг Angie изменился и принят проверкой, reload после всех клиентов");
    in->ports = std::move(ports);
    in->waiting = true;
}

void FrontReloads::owe() {
    owed_ = true;
    untested_ = true;
}

std::vector<bool> FrontReloads::checkReadiness(const std::vector<Installed*>& waiting) {
    // A port of a container that does not run is not ready, whatever accepts on it: a dead
    // engine's leftover port proxy accepts and holds connections for no one.
    std::map<std::string, bool> runs;
    auto running = [&](const Installed& w, const FrontPort& p) {
        std::string name = dockerContainerName(w.title, p.container);
        auto it = runs.find(name);
        if (it == runs.end()) it = runs.emplace(name, checkContainerStatus(name).running).first;
        return it->second;
    };
    // The ports of every waiting client's running containers are probed all at once: the
    // check takes one probe's time whatever the number of clients.
    std::vector<int64_t> locals;
    for (const Installed* w : waiting)
        for (const FrontPort& p : w->ports)
            if (running(*w, p)) locals.push_back(p.local);
    std::vector<bool> listening = portDoor().listening("127.0.0.1", locals);

    std::vector<bool> ready;
    size_t probed = 0;
    for (const Installed* w : waiting) {
        klog("Клиент %s:", w->title);
        klog("  → Конфиг Angie изменился, проверяем готовность контейнеров перед reload");
        int64_t total = static_cast<int64_t>(w->ports.size()), good = 0;
        for (const FrontPort& p : w->ports) {
            if (!running(*w, p)) {
                klog("  ⚠ Порт %d (custom %d) для l7ResourceID %d: контейнер %s не запущен",
                     p.local, p.custom, p.resourceID, dockerContainerName(w->title, p.container));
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
    // The pass's files are done with here, whatever happens below.
    std::vector<Installed> files = std::exchange(files_, {});
    std::vector<Installed*> waiting;
    for (Installed& in : files)
        if (in.waiting) waiting.push_back(&in);
    if (waiting.empty() && !owed_) return;
    std::vector<bool> ready;
    if (!waiting.empty()) {
        klog("\n--- Готовность контейнеров перед reload Angie (клиентов: %d) ---", waiting.size());
        ready = checkReadiness(waiting);
    }
    std::vector<Installed*> loaded;
    const bool reloading = std::find(ready.begin(), ready.end(), true) != ready.end() || owed_;
    for (size_t i = 0; i < waiting.size(); ++i) {
        Installed& w = *waiting[i];
        if (ready[i]) {
            loaded.push_back(&w);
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
    owed_ = false;
    if (!reloading) return;
    if (loaded.size() == 1)
        klog("  ✓ Все порты слушают, безопасно перезагрузить Angie");
    else if (loaded.size() > 1)
        klog("  ✓ Все порты слушают у клиентов: %d, один reload Angie для всех", loaded.size());
    if (untested_) {
        if (Status refused = testAngieConfig().error) {
            // Every file of this pass goes back: the front keeps running what it ran.
            klogFailure("❌ Конфигурация Angie отклонена проверкой перед reload: %v", *refused);
            for (Installed* w : loaded) takeBackAngieConfig(w->title, w->install, false);
            klog("  → Angie продолжит работать со старой конфигурацией");
            return;
        }
        untested_ = false;
    }
    // Only a reload that took the files makes them "unchanged" for the next run.
    if (reloadAngie())
        for (const Installed* w : loaded) recordAngieConfigApplied(w->title);
}

}  // namespace kvar
