#include "containers/docker.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/format.h"
#include "core/log.h"
#include "core/plan_seam.h"
#include "core/run_counters.h"
#include "settings/settings.h"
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

ContainerStatus statusByCommands(const std::string& name) {
    std::optional<std::string> any = listNames(name, true);
    if (!any || any->empty()) return {};
    std::optional<std::string> running = listNames(name, false);
    return {true, running && !running->empty()};
}

// A hung engine must not hold the pass: the whole exchange is over within a few seconds.
constexpr long kEngineConnectTimeoutMs = 1000;
constexpr long kEngineTimeoutMs = 3000;

size_t appendBody(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// The body of GET `target` from the engine's HTTP API on the unix socket; nullopt when the
// engine could not be asked or did not answer 200.
std::optional<std::string> engineGet(const std::string& socketPath, const std::string& target) {
    static const bool initialized = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!initialized) return std::nullopt;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
    if (!h) return std::nullopt;
    std::string body;
    // The host name only fills the Host header; the socket is the address.
    std::string url = "http://localhost" + target;
    curl_easy_setopt(h.get(), CURLOPT_UNIX_SOCKET_PATH, socketPath.c_str());
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, kEngineConnectTimeoutMs);
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, kEngineTimeoutMs);
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(h.get()) != CURLE_OK) return std::nullopt;
    long code = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) return std::nullopt;
    return body;
}

std::string urlEncode(const std::string& text) {
    std::unique_ptr<char, decltype(&curl_free)> out(
        curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())), &curl_free);
    return out ? std::string(out.get()) : std::string();
}

// The engine's list of containers of every state whose name matches the same escaped pattern
// as the command's filter; the exact name and the running state are then read from the reply.
ContainerStatus statusBySocket(const std::string& socketPath, const std::string& name) {
    std::string filter = containerNameFilter(name);
    nlohmann::json filters = {
        {"name", nlohmann::json::array({filter.substr(filter.find('=') + 1)})}};
    std::optional<std::string> body =
        engineGet(socketPath, "/containers/json?all=1&filters=" + urlEncode(filters.dump()));
    if (!body) return {};
    nlohmann::json reply = nlohmann::json::parse(*body, nullptr, false);
    if (!reply.is_array()) return {};
    const std::string wanted = "/" + name;  // the engine's names carry a leading slash
    ContainerStatus found;
    for (const nlohmann::json& c : reply) {
        if (!c.is_object()) return {};
        auto names = c.find("Names");
        auto state = c.find("State");
        if (names == c.end() || !names->is_array() || state == c.end() || !state->is_string())
            return {};
        bool match = false;
        for (const nlohmann::json& n : *names) {
            if (!n.is_string()) return {};
            match = match || n.get_ref<const std::string&>() == wanted;
        }
        if (!match) continue;
        // Plain `docker ps` lists every container the engine counts as running: paused and
        // restarting ones too.
        const std::string& s = state->get_ref<const std::string&>();
        found.exists = true;
        found.running = found.running || s == "running" || s == "paused" || s == "restarting";
    }
    return found;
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
    // A plan answers for the containers its recorded commands would have changed.
    if (PlanSeam* plan = planSeam())
        if (std::optional<ModelledContainer> m = plan->container(name))
            return {m->exists, m->running};
    std::string socketPath = dockerStatusSocket();
    if (socketPath.empty()) return statusByCommands(name);
    return statusBySocket(socketPath, name);
}

bool startContainer(const std::string& name, const std::string& composeFile,
                    const std::string& containerDir) {
    klog("  Контейнер %s остановлен, запускаем...", name);
    CommandResult r = composeUp(composeFile, containerDir);
    klogDone("  → Вывод docker-compose: %s", r.output);
    clock().waitForOwnCommand(std::chrono::seconds(5));
    if (checkContainerStatus(name).running) {
        klogDone("  ✓ Контейнер %s запущен", name);
        return true;
    }
    klog("  ⚠ Контейнер %s не запустился. Попробуйте вручную: cd %s && docker-compose up -d", name,
         containerDir);
    return false;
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
