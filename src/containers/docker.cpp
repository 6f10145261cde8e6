#include "containers/docker.h"

#include <chrono>

#include "core/clock.h"
#include "core/format.h"
#include "core/log.h"
#include "core/run_counters.h"
#include "text/strings.h"

namespace kvar {

namespace {

constexpr const char* kProxy = "/opt/kvar/bin/kvar-nginx";

CommandResult docker(std::vector<std::string> args, bool merged) {
    return runCommand(Command{"docker", std::move(args), "", merged});
}

CommandResult compose(const std::string& composeFile, const std::string& containerDir,
                      std::vector<std::string> tail) {
    std::vector<std::string> args{"-f", composeFile};
    args.insert(args.end(), tail.begin(), tail.end());
    return runCommand(Command{"docker-compose", std::move(args), containerDir, true});
}

// Lists the names docker reports for the filter; nullopt when the query failed.
std::optional<std::string> listNames(const std::string& name, bool all) {
    std::vector<std::string> args{"ps"};
    if (all) args.push_back("-a");
    args.insert(args.end(), {"--filter", containerNameFilter(name), "--format", "{{.Names}}"});
    CommandResult r = docker(std::move(args), false);
    if (r.error) return std::nullopt;
    return std::string(trimSpace(r.output));
}

}  // namespace

std::string containerNameFilter(std::string_view name) {
    static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
    std::string out = "name=^";
    for (char c : name) {
        if (kSpecial.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    out += '$';
    return out;
}

ContainerStatus checkContainerStatus(const std::string& name) {
    std::optional<std::string> any = listNames(name, true);
    if (!any || any->empty()) return {};
    std::optional<std::string> running = listNames(name, false);
    return {true, running && !running->empty()};
}

void startContainer(const std::string& name, const std::string& composeFile,
                    const std::string& containerDir) {
    klog("  Контейнер %s остановлен, запускаем...", name);
    CommandResult r = composeUp(composeFile, containerDir);
    klog("  → Вывод docker-compose: %s", r.output);
    clock().sleep(std::chrono::seconds(5));
    if (checkContainerStatus(name).running)
        klog("  ✓ Контейнер %s запущен", name);
    else
        klog("  ⚠ Контейнер %s не запустился. Попробуйте вручную: cd %s && docker-compose up -d",
             name, containerDir);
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
    klog("    Конфигурация валидна: %s", trimSpace(r.output));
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
    klog("    Nginx перезагружен успешно");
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
