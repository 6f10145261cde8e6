#include "containers/docker.h"

#include <chrono>

#include "containers/compose_services.h"
#include "core/clock.h"
#include "core/format.h"
#include "core/log.h"
#include "core/run_counters.h"
#include "text/strings.h"
#include "watch/watched_pass.h"

namespace kvar {

namespace {

constexpr const char* kProxy = "/opt/kvar/bin/kvar-nginx";

// Every docker command here but `exec` may stop or remove a container: the pass's list of the
// engine's containers no longer holds. A `stop` or `rm` is the pass's own take-down of the
// container it names last, told to a watcher before it happens.
CommandResult docker(std::vector<std::string> args, bool merged) {
    if (args.empty() || args.front() != "exec") forgetContainerListing();
    if (!args.empty() && (args.front() == "stop" || args.front() == "rm"))
        noteOwnTakeDown(args.back());
    return runCommand(Command{"docker", std::move(args), "", merged});
}

// `up` may build and recreate a container and `down` waits for its proxy to stop: on a loaded
// engine that takes minutes, not the minute of the other commands.
constexpr std::chrono::milliseconds kComposeTimeout = std::chrono::minutes(10);

CommandResult compose(const std::string& composeFile, const std::string& containerDir,
                      std::vector<std::string> tail) {
    if (!tail.empty() && tail.front() == "down") {
        std::optional<ComposeService> service = composeService(composeFile);
        if (!service) service = hostComposeService(composeFile);
        if (service) noteOwnTakeDown(service->container);
    }
    std::vector<std::string> args{"-f", composeFile};
    args.insert(args.end(), tail.begin(), tail.end());
    forgetContainerListing();
    return runCommand(
        Command{"docker-compose", std::move(args), containerDir, true, kComposeTimeout});
}

}  // namespace

bool startContainer(StartOf what, const std::string& name, const std::string& composeFile,
                    const std::string& containerDir, const std::string& dirName) {
    const bool isNew = what == StartOf::New;
    if (isNew)
        klog("  Запуск нового контейнера %s", dirName);
    else
        klog("  Контейнер %s остановлен, запускаем...", name);
    CommandResult r = composeUp(composeFile, containerDir);
    klogDone("  → Вывод docker-compose: %s", r.output);
    clock().waitForOwnCommand(std::chrono::seconds(5));
    if (checkContainerStatus(name).running) {
        if (isNew)
            klogDone("  ✓ Контейнер %s успешно запущен", dirName);
        else
            klogDone("  ✓ Контейнер %s запущен", name);
        return true;
    }
    logNotStarted(name, containerDir);
    return false;
}

void logNotStarted(const std::string& name, const std::string& containerDir) {
    klog("  ⚠ Контейнер %s не запустился. Попробуйте вручную: cd %s && docker-compose up -d", name,
         containerDir);
}

Status forceRemoveContainer(const std::string& name) {
    CommandResult stop = docker({"stop", "-t", "10", name}, true);
    if (stop.error)
        klog("  ⚠ Ошибка остановки контейнера: %v, output: %s", *stop.error, stop.output);
    CommandResult rm = docker({"rm", "-f", name}, true);
    if (rm.error)
        return Error::wrap("ошибка удаления контейнера: %w, output: %s", *rm.error, rm.output);
    return std::nullopt;
}

ConfigTest runConfigTest(const std::string& name) {
    klog("    Проверка конфигурации nginx в контейнере %s", name);
    CommandResult r = docker({"exec", name, kProxy, "-t", "-c", "/opt/kvar/conf/nginx.conf"}, true);
    countTest(ProxyKind::Container, !r.error);
    if (r.error) {
        // nginx ends every refusal of `-t` with "configuration file PATH test failed"; the
        // engine's own failures (a stopped container, no daemon, a missing binary) never say it.
        bool refused = r.output.find(" test failed") != std::string::npos;
        return {Error::wrap("конфигурация невалидна: %w, output: %s", *r.error, r.output), refused};
    }
    klogDone("    Конфигурация валидна: %s", trimSpace(r.output));
    return {};
}

Status testNginxConfig(const std::string& name) {
    return runConfigTest(name).error;
}

Status reloadNginx(const std::string& name) {
    klog("    Перезагрузка nginx в контейнере %s", name);
    CommandResult r = docker({"exec", name, kProxy, "-s", "reload"}, true);
    countReload(ProxyKind::Container, !r.error);
    if (r.error) return Error::wrap("ошибка перезагрузки: %w, output: %s", *r.error, r.output);
    klogDone("    Nginx перезагружен успешно");
    return std::nullopt;
}

CommandResult composeUp(const std::string& composeFile, const std::string& containerDir) {
    return compose(composeFile, containerDir, {"up", "-d"});
}

CommandResult composeDown(const std::string& composeFile, const std::string& containerDir) {
    return compose(composeFile, containerDir, {"down"});
}

CommandResult composeDownVolumes(const std::string& composeFile, const std::string& containerDir) {
    return compose(composeFile, containerDir, {"down", "-v"});
}

}  // namespace kvar
