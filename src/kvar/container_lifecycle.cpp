#include "kvar/container_lifecycle.h"

#include <chrono>
#include <map>
#include <set>
#include <string_view>

#include "containers/client_names.h"
#include "containers/container_status.h"
#include "containers/docker.h"
#include "core/clock.h"
#include "core/exec.h"
#include "core/host_paths.h"
#include "core/log.h"
#include "core/run_counters.h"
#include "drain/container_drain.h"
#include "kvar/compose.h"
#include "kvar/container_decision.h"
#include "ports/port_door.h"
#include "ports/saved_ports.h"
#include "text/strings.h"

namespace kvar {

namespace {

using std::chrono::seconds;

constexpr int kStopChecks = 30;
constexpr int kPortAttempts = 180;

// Puts the container's configuration files back as they were before this run, so the files on
// disk are again the ones its proxy runs, and a later start of the container does not load the
// refused ones. The next run sees the difference again and repeats the test.
// Returns whether everything was put back.
bool restorePreviousConfig(const std::string& name, std::vector<FileBackup>& previous) {
    if (previous.empty()) return true;
    Result<std::vector<std::string>> paths = restoreBackups(previous);
    if (!paths) {
        klog("  ❌ Не удалось восстановить прежние файлы конфигурации в %s: %v", name,
             paths.error());
        return false;
    }
    klog("  ⚠ Новая конфигурация отклонена, восстановлены прежние файлы в %s: %s", name,
         join(*paths, ", "));
    return true;
}

// Only a refusal by the proxy itself takes the new files back. When the test could not run at
// all (the container is not running, the engine failed), nothing says the files are wrong:
// they stay, and the container loads them when it starts. The pending reload is cleared when
// the proxy took the files, or when a refusal put back this run's files and no earlier run left
// anything unapplied.
void testAndReload(const std::string& name, std::vector<FileBackup>& previous,
                   ContainerPending& pending) {
    klog("  Конфигурация изменилась, проверяем и перезагружаем nginx в %s", name);
    if (ConfigTest test = runConfigTest(name); test.error) {
        klog("  ⚠ Ошибка проверки конфигурации в %s: %v", name, *test.error);
        if (test.refused) {
            if (restorePreviousConfig(name, previous) && !pending.foundAtStart())
                pending.clearReload();
        } else {
            klog(
                "  ⚠ Проверка конфигурации в %s не выполнена, новые файлы оставлены: контейнер "
                "загрузит их при запуске",
                name);
        }
        return;
    }
    if (Status st = reloadNginx(name)) {
        klog("  ⚠ Ошибка перезагрузки nginx в %s: %v", name, *st);
        return;
    }
    pending.clearReload();
    klogDone("  ✓ Nginx успешно перезагружен в контейнере %s", name);
}

void logUnchanged(const std::string& name) {
    klog("  ○ Конфигурация не изменилась, проверка и перезагрузка не требуются для %s", name);
}

constexpr int kHolderCheckAttempt = 5;
constexpr std::string_view kEngineProxy = "docker-proxy";

// Whether every port of `busy` is held by a port proxy of the engine that no container publishes
// it through: left by an engine that crashed, it never lets go. Any doubt says no.
bool heldByOrphanProxies(const std::vector<int64_t>& busy) {
    Result<std::map<int64_t, std::string>> holders = portDoor().holders();
    if (!holders) return false;
    for (int64_t p : busy) {
        auto it = holders->find(p);
        if (it == holders->end() || it->second != kEngineProxy) return false;
    }
    Result<PublishedPorts> published = publishedPorts();
    if (!published) return false;
    for (int64_t p : busy)
        if (published->count(p) != 0) return false;
    return true;
}

// Waits until none of `ports` is in use; false when they stayed taken for every attempt, or
// when their holders are known never to let them go; `held` then gets the ports still taken.
bool waitForPortsFree(const std::vector<int64_t>& ports, std::vector<int64_t>* held) {
    klog("  → Ожидаем освобождения %d портов...", ports.size());
    for (int attempt = 1; attempt <= kPortAttempts; ++attempt) {
        Result<std::set<int64_t>> used = portDoor().usedPorts();
        if (!used) {
            klog("  ⚠ Ошибка проверки портов: %v", used.error());
        } else {
            std::vector<int64_t> busy;
            for (int64_t p : ports)
                if (used->count(p) != 0) busy.push_back(p);
            if (busy.empty()) {
                klog("  ✓ Все порты освобождены (попытка %d)", attempt);
                return true;
            }
            if (attempt > 5 && attempt % 5 == 1)
                klog("  → Ещё заняты %d портов: %v (попытка %d/180)", busy.size(), busy, attempt);
            if (held) *held = busy;
            if (attempt == kHolderCheckAttempt && heldByOrphanProxies(busy)) {
                klog(
                    "  ⚠ Порты %v держат прокси Docker (docker-proxy) без контейнера: они не "
                    "освободятся, ожидание прекращено",
                    busy);
                return false;
            }
        }
        clock().waitForOwnCommand(seconds(1));
    }
    klog("  ⚠ Порты не освободились за 180 секунд!");
    klog("  → Проверьте вручную: sudo lsof -i :%d", ports.front());
    return false;
}

// Waits for the container to be gone after `down`; removes it by force when it stays. False
// when the forced removal failed.
bool waitForContainerGone(const std::string& name) {
    klog("  → Ожидаем остановки контейнера...");
    bool exists = checkContainerStatus(name).exists;
    for (int waits = 0; exists && waits < kStopChecks; ++waits) {
        clock().waitForOwnCommand(seconds(1));
        exists = checkContainerStatusAfresh(name).exists;
    }
    if (!exists) return true;
    klog("  → Контейнер не остановился, принудительное удаление...");
    if (Status st = forceRemoveContainer(name)) {
        klog("  ⚠ Не удалось принудительно удалить контейнер: %v", *st);
        return false;
    }
    return true;
}

// The name of each holder of `held`: the container publishing the port, else the listening
// process (from ss), else "?".
std::map<int64_t, std::string> holdersOf(const std::vector<int64_t>& held,
                                         const PublishedPorts& published) {
    Result<std::map<int64_t, std::string>> procs = portDoor().holders();
    std::map<int64_t, std::string> out;
    for (int64_t p : held) {
        auto c = published.find(p);
        auto it = procs ? procs->find(p) : std::map<int64_t, std::string>::const_iterator();
        if (c != published.end())
            out.emplace(p, strf("контейнер %s", c->second));
        else if (procs && it != procs->end() && !it->second.empty())
            out.emplace(p, strf("процесс %s", it->second));
        else
            out.emplace(p, std::string(1, '?'));
    }
    return out;
}

// Container n's ports stayed held: unless a container of its own client holds one (which the
// client's own run settles), it gets fresh ports from the run's allocator, its compose file and
// saved ports are written for them, and it is recreated on them. The held ports stay with their
// holder. Returns whether the container runs afterwards.
bool moveToFreshPorts(const std::string& title, int64_t n, const ClientInfo& client,
                      const std::vector<ResourceData>& resources, const std::vector<int64_t>& held,
                      ContainerPending& pending, PortMover& mover) {
    std::string name = dockerContainerName(title, n);
    Result<PublishedPorts> published = publishedPorts();
    if (!published) {
        klog("  ⚠ Не удалось узнать, кто держит порты %v: %v; порты не переносятся", held,
             published.error());
        return false;
    }
    // kvar_<title>_NNN, and not the container of a client whose title only begins the same.
    const std::string own = strf("kvar_%s_", title);
    auto ofThisClient = [&](const std::string& c) {
        return c.size() == own.size() + 3 && c.starts_with(own) &&
               c.find_first_not_of("0123456789", own.size()) == std::string::npos;
    };
    std::map<int64_t, std::string> holders = holdersOf(held, *published);
    std::vector<std::string> why;
    for (int64_t p : held) {
        if (auto c = published->find(p); c != published->end() && ofThisClient(c->second)) {
            klog("  → Порт %d держит контейнер %s этого же клиента: порты не переносятся", p,
                 c->second);
            return false;
        }
        why.push_back(strf("%d: %s", p, holders[p]));
    }
    PortPlan& plan = *mover.plan;
    std::set<int64_t> avoid(held.begin(), held.end());
    for (const auto& [id, perContainer] : plan)
        for (const PortMapping& m : perContainer) {
            for (const auto& [custom, local] : m.HTTPPorts) avoid.insert(local);
            for (const auto& [custom, local] : m.HTTPSPorts) avoid.insert(local);
        }
    Result<std::vector<PortMapping>> fresh =
        mover.allocator->allocateContainerPorts(resources, avoid);
    if (!fresh) {
        klog("  ⚠ Не удалось выделить новые порты для %s: %v", name, fresh.error());
        return false;
    }
    PortPlan movedPlan = plan;
    for (size_t i = 0; i < resources.size(); ++i) {
        std::vector<PortMapping>& perContainer = movedPlan[resources[i].L7ResourceID];
        if (static_cast<int64_t>(perContainer.size()) < n)
            perContainer.resize(static_cast<size_t>(n));
        perContainer[static_cast<size_t>(n - 1)] = (*fresh)[i];
    }
    klog("  ⚠ Порты контейнера %s не освобождаются (%s): новые порты %v вместо %v", name,
         join(why, ", "), containerLocalPorts(resources, movedPlan, n),
         containerLocalPorts(resources, plan, n));
    std::string containerDir = hostPath(containerDirectory(title, n));
    std::string composeFile = hostPath(composePath(title, n));
    Result<bool> written = generateDockerCompose(
        composeFile, title, client, n, resources, *mover.cfg, *fresh,
        [&pending] { return pending.record(ContainerPending::Action::Recreate); });
    if (!written) {
        klog("  ⚠ Ошибка записи docker-compose.yml с новыми портами: %v", written.error());
        return false;
    }
    if (*written) {
        countFileChanged(ProxyKind::Container);
        klog("    ✓ docker-compose.yml изменен: %s", composeFile);
    }
    // The compose file publishes the new ports: from here the client's front file must follow.
    plan = std::move(movedPlan);
    mover.moved = true;
    if (Status st = saveContainerPorts(containerDir, n, resources, *fresh))
        klog("    ⚠ Ошибка сохранения портов: %v", *st);
    if (!recreateContainer(name, composeFile, containerDir, title, plan, resources, n))
        return false;
    klog("  ✓ Контейнер %s работает на новых портах, прежние оставлены их владельцу", name);
    return true;
}

// Whether any of `ports` is in use now.
bool anyInUse(const std::vector<int64_t>& ports) {
    Result<std::set<int64_t>> used = portDoor().usedPorts();
    if (!used) return false;
    for (int64_t p : ports)
        if (used->count(p) != 0) return true;
    return false;
}

}  // namespace

std::vector<int64_t> containerLocalPorts(const std::vector<ResourceData>& resources,
                                         const PortPlan& plan, int64_t containerNum) {
    std::vector<int64_t> ports;
    for (const ResourceData& res : resources) {
        auto it = plan.find(res.L7ResourceID);
        if (it == plan.end() || containerNum < 1 ||
            static_cast<int64_t>(it->second.size()) < containerNum)
            continue;
        const PortMapping& m = it->second[static_cast<size_t>(containerNum - 1)];
        for (const auto& [custom, local] : m.HTTPPorts) ports.push_back(local);
        for (const auto& [custom, local] : m.HTTPSPorts) ports.push_back(local);
    }
    return ports;
}

bool recreateContainer(const std::string& containerName, const std::string& composeFile,
                       const std::string& containerDir, const std::string& clientTitle,
                       const PortPlan& plan, const std::vector<ResourceData>& resources,
                       int64_t containerNum, std::vector<int64_t>* heldPorts) {
    std::vector<int64_t> ports = containerLocalPorts(resources, plan, containerNum);
    std::vector<int64_t> held;

    klog("  → Останавливаем старый контейнер...");
    CommandResult down = composeDown(composeFile, containerDir);
    if (down.error)
        klog("  ⚠ Ошибка остановки контейнера %s: %v, output: %s", containerName, *down.error,
             down.output);
    if (!waitForContainerGone(containerName)) return false;
    if (!ports.empty() && !waitForPortsFree(ports, &held)) {
        if (heldPorts) *heldPorts = std::move(held);
        return false;
    }

    clock().waitForOwnCommand(seconds(2));
    klog("  → Запускаем новый контейнер...");
    CommandResult up = composeUp(composeFile, containerDir);
    klogDone("  → Вывод docker-compose: %s", up.output);
    if (up.error && up.output.find("address already in use") != std::string::npos) {
        klog("  ⚠ Порт всё ещё занят после ожидания освобождения!");
        klog("  → Проверьте: docker ps -a | grep %s", clientTitle);
        klog("  → Найдите процесс: sudo lsof -i | grep LISTEN | grep 127.0.0.1");
        return false;
    }
    clock().waitForOwnCommand(seconds(5));
    if (checkContainerStatus(containerName).running) {
        klogDone("  ✓ Контейнер %s пересоздан с новыми портами", containerName);
        return true;
    }
    logNotStarted(containerName, containerDir);
    return false;
}

namespace {

// One container of the run stage and what acting on it needs.
class ContainerRun {
  public:
    ContainerRun(const std::string& title, int64_t n, const std::vector<ResourceData>& resources,
                 const PortPlan& plan, ContainerChanges& changes, const ClientInfo* client,
                 PortMover* mover)
        : title_(title),
          n_(n),
          resources_(resources),
          plan_(plan),
          changes_(changes),
          client_(client),
          mover_(mover),
          name_(dockerContainerName(title, n)),
          containerDir_(hostPath(containerDirectory(title, n))),
          composeFile_(hostPath(composePath(title, n))),
          // The file stage made the entry; a caller without one gets what is on disk.
          pending_(changes.pending.try_emplace(n, ContainerPending(containerDir_)).first->second),
          canMove_(mover != nullptr && client != nullptr && mover->plan == &plan) {}

    ContainerObservation observe() const {
        ContainerStatus status = checkContainerStatus(name_);
        ContainerObservation seen;
        seen.exists = status.exists;
        seen.running = status.running;
        seen.composeChanged = changes_.composeChanged.count(n_) != 0;
        if (auto made = changes_.mountsMadeAnew.find(n_); made != changes_.mountsMadeAnew.end())
            seen.mountsMadeAnew = made->second;
        seen.pendingRecreate = pending_.recreate();
        seen.configChanged = changes_.configChanged.count(n_) != 0;
        seen.pendingReload = pending_.reload();
        return seen;
    }

    // Returns whether the container runs at the end of the step.
    bool act(const ContainerStep& step, const ContainerObservation& seen) {
        using Action = ContainerStep::Action;
        switch (step.action) {
            case Action::StartNew:
                return startNew();
            case Action::Recreate:
                announceRecreate(step.recreate, seen);
                return recreate();
            case Action::StartElseRecreate:
                if (!startContainer(StartOf::Stopped, name_, composeFile_, containerDir_)) {
                    // The same start would fail the same way on every run (ports a dead engine
                    // still holds, a half-created container): the recreation takes it down and
                    // up again.
                    klog("  Контейнер %s не запускается, пересоздаём...", name_);
                    return recreate();
                }
                reload(step.reload);
                return true;
            case Action::TestAndReload:
                reload(step.reload);
                return true;
            case Action::Nothing:
                logUnchanged(name_);
                return true;
        }
        return false;
    }

  private:
    bool startNew() {
        bool running = startContainer(StartOf::New, name_, composeFile_, containerDir_,
                                      containerDirName(title_, n_));
        if (running) pending_.clearAll();
        // Its ports taken (a crashed engine's proxies, another program): the recreation waits
        // for them and, when they stay taken, moves the container.
        if (!running && canMove_ && anyInUse(containerLocalPorts(resources_, plan_, n_))) {
            klog("  Порты контейнера %s заняты, пересоздаём...", name_);
            return recreate();
        }
        return running;
    }

    void announceRecreate(RecreateReason why, const ContainerObservation& seen) const {
        switch (why) {
            case RecreateReason::ComposeChanged:
                klog("  docker-compose.yml изменился, пересоздаём контейнер %s...", name_);
                break;
            case RecreateReason::MountsMadeAnew:
                klog(
                    "  Смонтированные в контейнер файлы созданы заново (%s), пересоздаём "
                    "контейнер %s...",
                    join(seen.mountsMadeAnew, ", "), name_);
                break;
            case RecreateReason::PendingRecreate:
                klog(
                    "  Пересоздание контейнера %s не было завершено прошлым запуском, "
                    "пересоздаём...",
                    name_);
                break;
            case RecreateReason::None:
                break;
        }
    }

    void reload(ReloadReason why) {
        switch (why) {
            case ReloadReason::ConfigChanged:
                testAndReload(name_, changes_.previousConfig[n_], pending_);
                break;
            case ReloadReason::PendingReload:
                klog("  Конфигурация контейнера %s записана прошлым запуском, но не применена",
                     name_);
                testAndReload(name_, changes_.previousConfig[n_], pending_);
                break;
            case ReloadReason::None:
                logUnchanged(name_);
                break;
        }
    }

    bool recreate() {
        std::vector<int64_t> held;
        bool running = recreateContainer(name_, composeFile_, containerDir_, title_, plan_,
                                         resources_, n_, &held);
        if (!running && !held.empty() && canMove_)
            running = moveToFreshPorts(title_, n_, *client_, resources_, held, pending_, *mover_);
        // Created anew from the files on disk: nothing is left to apply.
        if (running) pending_.clearAll();
        return running;
    }

    const std::string& title_;
    int64_t n_;
    const std::vector<ResourceData>& resources_;
    const PortPlan& plan_;
    ContainerChanges& changes_;
    const ClientInfo* client_;
    PortMover* mover_;
    std::string name_;
    std::string containerDir_;
    std::string composeFile_;
    ContainerPending& pending_;
    bool canMove_;
};

}  // namespace

bool runContainer(const std::string& title, int64_t n, const std::vector<ResourceData>& resources,
                  const PortPlan& plan, ContainerChanges& changes, const ClientInfo* client,
                  PortMover* mover) {
    ContainerRun run(title, n, resources, plan, changes, client, mover);
    ContainerObservation seen = run.observe();
    return run.act(decideContainer(seen), seen);
}

void runContainers(const std::string& clientTitle, const ClientInfo& client,
                   const std::vector<ResourceData>& resources, const PortPlan& plan,
                   ContainerChanges& changes, PortMover* mover) {
    klog("  Запуск и обновление контейнеров для %s", clientTitle);
    for (int64_t n = 1; n <= client.ContainersCount; ++n)
        if (!runContainer(clientTitle, n, resources, plan, changes, &client, mover))
            ++runCounters().ContainersNotRunning;
    klog("  Проверка лишних контейнеров для %s", clientTitle);
    processDrainingContainers(clientTitle, client.ContainersCount);
}

}  // namespace kvar
