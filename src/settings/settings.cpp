#include "settings/settings.h"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "core/fs.h"
#include "core/host_paths.h"
#include "core/log.h"
#include "settings/env_file.h"

namespace kvar {

std::vector<std::string> defaultAntibotNetworks() {
    return {"192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24", "198.18.0.0/24", "198.18.1.0/24"};
}

std::vector<std::string> defaultWAFNetworks() {
    return {"198.19.0.0/24", "198.19.1.0/24"};
}

Status loadEnvFile() {
    std::string path = hostPath(kEnvFilePath);
    if (Status st = applyEnvFile(path)) return Error::wrap("ошибка загрузки %s: %w", path, *st);
    klog("✓ Загружен файл конфигурации: %s", path);
    return std::nullopt;
}

std::string getEnv(std::string_view name, std::string_view def) {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr || *v == '\0') return std::string(def);
    return v;
}

int64_t getEnvInt(std::string_view name, int64_t def) {
    return getEnvIntInRange(name, def, std::numeric_limits<int64_t>::min(),
                            std::numeric_limits<int64_t>::max());
}

int64_t getEnvIntInRange(std::string_view name, int64_t def, int64_t lo, int64_t hi) {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr || *v == '\0') return def;
    std::string_view s(v);
    std::string_view digits = s;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int64_t out = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    bool ok = !digits.empty() && digits.front() != '+' && ec == std::errc() &&
              p == digits.data() + digits.size() && !(s.front() == '+' && digits.front() == '-');
    if (!ok || out < lo || out > hi) {
        klog("⚠ Некорректное значение %s=%s, используется дефолт %d", std::string(name), s, def);
        return def;
    }
    return out;
}

std::string metricsDirSetting() {
    std::string dir = getEnv("METRICS_DIR", "");
    if (!dir.empty()) return dir;
    if (Result<std::string> text = readFile(hostPath(kEnvFilePath)))
        if (Result<EnvAssignments> vars = parseEnvFile(*text))
            for (const auto& [name, value] : *vars)
                if (name == "METRICS_DIR") dir = value;  // the later one wins
    return dir.empty() ? std::string(kDefaultMetricsDir) : dir;
}

std::string dockerStatusSocket() {
    return getEnv("DOCKER_STATUS_SOCKET", "");
}

namespace {

void warnEnvFile(const Error& e) {
    klog("⚠ %v", e);
    klog("  Используются дефолтные значения для DB_USER, DB_PASSWORD, API_TOKEN");
}

// The text settings and the integers, the integers read first or last (which changes only
// where their warnings appear).
Config readVariables(bool integersLast) {
    Config c;
    c.DBUser = getEnv("DB_USER", "");
    c.DBPassword = getEnv("DB_PASSWORD", "");
    c.DBName = getEnv("DB_NAME", kDefaultDBName);
    c.DBPort = getEnvInt("DB_PORT", kDefaultDBPort);
    c.PrimaryDBHost = getEnv("PRIMARY_DB_HOST", kDefaultPrimaryDBHost);
    c.SecondaryDBHost = getEnv("SECONDARY_DB_HOST", kDefaultSecondaryDBHost);
    c.APIToken = getEnv("API_TOKEN", "");
    auto ints = [&] {
        c.WorkerProcesses =
            getEnvIntInRange("WORKER_PROCESSES", kDefaultWorkerProcesses, 1, kMaxWorkerProcesses);
        c.WorkerConnections = getEnvIntInRange("WORKER_CONNECTIONS", kDefaultWorkerConnections, 1,
                                               kMaxWorkerConnections);
    };
    if (!integersLast) ints();
    c.DockerImage = getEnv("DOCKER_IMAGE", kDefaultDockerImage);
    if (integersLast) ints();
    c.APIBaseURL = getEnv("API_BASE_URL", kDefaultAPIBaseURL);
    c.APICAFile = getEnv("API_CA_FILE", "");
    c.EventWebUIOrigin = getEnv("EVENT_WEB_UI_ORIGIN", Config{}.EventWebUIOrigin);
    return c;
}

}  // namespace

Config getDefaultConfig() {
    if (Status st = loadEnvFile()) warnEnvFile(*st);
    Config c = readVariables(false);
    c.AntibotNetworks = defaultAntibotNetworks();
    c.WAFNetworks = defaultWAFNetworks();
    return c;
}

Config configWithNetworks(std::vector<std::string> antibot, std::vector<std::string> waf) {
    if (Status st = loadEnvFile()) warnEnvFile(*st);
    Config c = readVariables(true);
    c.AntibotNetworks = std::move(antibot);
    c.WAFNetworks = std::move(waf);
    std::string path = hostPath(kEnvFilePath);
    if (c.DBUser.empty()) klog("⚠ DB_USER не установлен в %s", path);
    if (c.DBPassword.empty()) klog("⚠ DB_PASSWORD не установлен в %s", path);
    if (c.APIToken.empty()) klog("⚠ API_TOKEN не установлен в %s", path);
    klog("✓ IP конфигурация загружена из таблицы ips");
    klog("  - Antibot Networks: %d сетей", c.AntibotNetworks.size());
    klog("  - WAF Networks: %d сетей", c.WAFNetworks.size());
    return c;
}

}  // namespace kvar
