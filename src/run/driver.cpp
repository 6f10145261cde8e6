/*
 * Drives one pass over the host from start to exit status. runMain sets up the metrics and the
 * fatal stop hook, then run() takes the lock, connects, finds the host's instances, handles the
 * drains and reads the inventory that all client work draws on. Each instance's clients go through
 * processClient, which picks the vendor's handler and keeps the counters; container clients gather
 * in one KVARPass, whose container stage and front finish only after the last instance. A client
 * that fails is counted and the pass goes on.
 */
#include "run/driver.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>

#include "containers/container_status.h"
#include "core/fs.h"
#include "core/host_paths.h"
#include "core/log.h"
#include "core/plan_seam.h"
#include "drain/drain_support.h"
#include "drain/migration.h"
#include "inventory/connection.h"
#include "inventory/ips.h"
#include "inventory/pass_inventory.h"
#include "kvar/client.h"
#include "ports/port_allocator.h"
#include "run/host_lock.h"
#include "run/metrics.h"
#include "sw/client.h"
#include "text/strings.h"
#include "watch/watched_pass.h"

namespace kvar {

namespace {

// The run's report for the monitoring; a failed write never changes the run's outcome. A plan
// is no run to report.
void reportRun(bool success) {
    if (planning()) return;
    if (Status st = writeRunMetrics(success)) klog("⚠ Не удалось записать метрики: %v", *st);
}

// A fatal stop exits the process without returning to runMain, so this hook is what records such a
// run as failed.
void reportFatalStop() {
    reportRun(false);
}

Result<std::string> hostName() {
    char buf[256] = {};
    // The last byte is held back from the call and stays zero, so the text is terminated even if a
    // long name is cut.
    if (::gethostname(buf, sizeof buf - 1) != 0)
        return std::unexpected(Error::fromErrno("gethostname", "", errno));
    return std::string(buf);
}

int run() {
    // One list of the engine's containers answers the pass's status questions.
    ContainerStatusPass containerStatus;
    std::string lockPath = hostPath(kLockFilePath);
    // A plan changes nothing, so it never holds back a pass.
    std::optional<HostLock> lock;
    if (planning()) {
        klog("ℹ Lock не берётся: файлы и команды записываются в план, хост не меняется");
    } else {
        // May stop the process instead of returning. The lock then lives until run() ends, so the
        // success report below is still written under it.
        lock.emplace(lockPath);
        klog("✓ Lock файл создан: %s (PID: %d)", lockPath, ::getpid());
    }
    klog("=== Запуск программы управления конфигурациями KVAR ===");

    auto host = hostName();
    if (!host) fatalf("Ошибка получения hostname: %v", host.error());
    klog("Hostname текущего хоста: %s", *host);

    // The defaults serve to open the connection; initConfig then builds the final settings from
    // them with the database, so later steps must use the second value.
    Config cfg = getDefaultConfig();
    Database db = connectToDB(cfg);
    cfg = initConfig(db, cfg);

    auto instances = getInstancesByHostname(db, *host);
    if (!instances)
        fatalf("Ошибка получения instances для hostname %s: %v", *host, instances.error());
    if (instances->size() == 1)
        klog("Instance для хоста: %s", instances->front());
    else
        klog("Instances для хоста (%d): %s", instances->size(), join(*instances, ", "));

    // The pass's one connection serves the drains too.
    PassDatabase drainDatabase(db);
    processAllDrainingContainersGlobally(db, *instances);
    PassInventory inv = PassInventory::read(db, *host, *instances);

    PortAllocator allocator = NewPortAllocator();
    // The front is every client's: the container clients are taken up to their front files
    // first, the front tests all new front files at once, then their containers run, and the
    // front is reloaded once, after the last client.
    KVARPass kvarClients;
    // Counts client rows found, failed ones included. With no instances the loop is skipped, the
    // total stays 0 and the run still ends as a success.
    int total = 0;
    for (const auto& instance : *instances)
        total += processInstance(inv, instance, allocator, kvarClients, cfg);
    kvarClients.runContainers(cfg, allocator);

    if (total != 0)
        klog("\nВсего обработано клиентов: %d (на %d instance)", total, instances->size());
    else
        klog("\nНет активных клиентов для обработки на текущем хосте");

    klog("\n--- Проверка отложенных удалений Angie конфигов ---");
    // Has to come before finish(), because it works on the same front object that finish()
    // completes.
    processDrainingAngieConfigs(&kvarClients.front());
    kvarClients.front().finish();
    klog("\n=== Программа завершена успешно ===");
    db.close();
    // Success means that the pass reached its end; failed clients show only in the counters and do
    // not change the exit status.
    reportRun(true);
    return 0;
}

// A client whose vendor stays unknown is found and skipped.
void countUnknownVendor() {
    ClientCounts& counts = runCounters().Clients["unknown"];
    ++counts.Found;
    ++counts.Failed;
}

}  // namespace

// An unrecognised value does not end the search: the values "", "other" and " KVAR " give "kvar".
// When rows name both vendors, the earlier row decides for the whole client.
std::string determineVendor(const std::vector<AppsSettings>& rows) {
    for (const auto& row : rows) {
        if (!row.WAFVendor || row.WAFVendor->empty()) continue;
        std::string v = lowerTrimmed(*row.WAFVendor);
        if (v == "kvar" || v == "sw") return v;
    }
    return "";
}

// Each return path counts the client as found once, and once more as either processed or failed.
bool processClient(const PassInventory& inv, const std::string& instance, PortAllocator& allocator,
                   KVARPass& kvarClients, const Config& cfg, const ClientInfo& client) {
    klog("\n--- Обработка клиента: %s (instance: %s) ---", client.ClientTitle, instance);
    auto rows = inv.settingsOf(client.ClientTitle);
    if (!rows) {
        countUnknownVendor();
        klogFailure("Ошибка получения apps_settings для %s: %v", client.ClientTitle, rows.error());
        return false;
    }
    if (rows->empty()) {
        countUnknownVendor();
        klogFailure("⚠ Нет apps_settings для клиента %s, пропускаем", client.ClientTitle);
        return false;
    }
    std::string vendor = determineVendor(*rows);
    klog("WAF Vendor: %s", vendor);
    if (vendor == "sw" || vendor == "kvar") {
        // The reference outlives the handler call below; map entries keep their place when other
        // vendors are added. Found is raised first, so a client whose handler throws stays found
        // but neither processed nor failed.
        ClientCounts& counts = runCounters().Clients[vendor];
        ++counts.Found;
        bool ok = vendor == "sw" ? processSWClient(inv, instance, *rows, allocator, cfg, client)
                                 : processKVARClient(inv, instance, *rows, allocator, kvarClients,
                                                     cfg, client);
        ++(ok ? counts.Processed : counts.Failed);
        return ok;
    }
    countUnknownVendor();
    klogFailure("⚠ Неизвестный или не указан waf_vendor для клиента %s, пропускаем",
                client.ClientTitle);
    klog("  Ожидается: 'kvar' или 'sw' в поле waf_vendor таблицы apps_settings");
    return false;
}

// A failed query returns 0 just as an empty instance does, so the remaining instances still get
// their turn.
int processInstance(const PassInventory& inv, const std::string& instance, PortAllocator& allocator,
                    KVARPass& kvarClients, const Config& cfg) {
    klog("\n=== Обработка instance: %s ===", instance);
    auto clients = inv.clientsOf(instance);
    if (!clients) {
        klog("⚠ Ошибка получения клиентов для instance %s: %v", instance, clients.error());
        return 0;
    }
    if (clients->empty()) {
        klog("Нет активных клиентов для instance %s", instance);
        return 0;
    }
    klog("Найдено клиентов для instance %s: %d", instance, clients->size());
    for (const auto& client : *clients)
        processClient(inv, instance, allocator, kvarClients, cfg, client);
    klog("\n=== Instance %s обработан ===", instance);
    return static_cast<int>(clients->size());
}

// The start time and the hook must be in place before run(), since a fatal stop inside it reports
// at once, duration included.
int runMain() {
    prepareWatchedPass();
    beginRunMetrics();
    setFatalStopHook(reportFatalStop);
    // An exception unwinds run() before a handler logs it, so the lock file is already removed by
    // then, whereas a fatal stop leaves it behind.
    try {
        return run();
    } catch (const std::exception& e) {
        klog("❌ Непредвиденная ошибка: %s", std::string(e.what()));
    } catch (...) {
        klog("❌ Непредвиденная ошибка");
    }
    reportRun(false);
    return 1;
}

}  // namespace kvar
