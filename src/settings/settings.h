#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace kvar {

// The run's settings: a plain value; each operation gets its own copy.
struct Config {
    std::string DBUser;
    std::string DBPassword;
    std::string DBName;
    int64_t DBPort = 5432;
    std::string PrimaryDBHost;
    std::string SecondaryDBHost;
    std::string APIToken;
    std::vector<std::string> AntibotNetworks;
    std::vector<std::string> WAFNetworks;
    int64_t WorkerProcesses = 4;
    int64_t WorkerConnections = 64000;
    std::string DockerImage;
    // Where the resource API lives and which CA bundle vouches for it (empty: system store).
    std::string APIBaseURL;
    std::string APICAFile;
    // The vendor's event web UI origin (scheme and host) that the containers link their events
    // to (EVENT_WEB_UI_ORIGIN).
    std::string EventWebUIOrigin = "https://waf-events.example.com";
};

// Built-in defaults, the operator's values.
inline constexpr std::string_view kEnvFilePath = "/etc/tirel/tirel.env";
inline constexpr std::string_view kDefaultDBName = "waf_info";
inline constexpr int64_t kDefaultDBPort = 5432;
inline constexpr std::string_view kDefaultPrimaryDBHost = "192.0.2.10";
inline constexpr std::string_view kDefaultSecondaryDBHost = "192.0.2.11";
inline constexpr int64_t kDefaultWorkerProcesses = 4;
inline constexpr int64_t kDefaultWorkerConnections = 64000;
// nginx starts at most 1024 worker processes (NGX_MAX_PROCESSES); every connection needs a file
// descriptor, and 1048576 is Linux's default ceiling of descriptors per process (fs.nr_open).
inline constexpr int64_t kMaxWorkerProcesses = 1024;
inline constexpr int64_t kMaxWorkerConnections = 1048576;
inline constexpr std::string_view kDefaultDockerImage =
    "kvar-core-nginx-agent:release-4.1.6.409465";
inline constexpr std::string_view kDefaultAPIBaseURL = "https://waf-api.example.com";
// The node exporter's textfile directory on Debian (METRICS_DIR).
inline constexpr std::string_view kDefaultMetricsDir = "/var/lib/prometheus/node-exporter";
std::vector<std::string> defaultAntibotNetworks();
std::vector<std::string> defaultWAFNetworks();

// Loads the env file into the process environment (variables already set win).
Status loadEnvFile();

// The variable's value, or the default when unset or empty.
std::string getEnv(std::string_view name, std::string_view def);

// The variable as a strict decimal 64-bit integer; the default (with a warning line for a
// value that is not a number) otherwise.
int64_t getEnvInt(std::string_view name, int64_t def);

// getEnvInt that also takes the default, with the same warning line, for a number outside
// lo..hi: such a value is never used as it stands.
int64_t getEnvIntInRange(std::string_view name, int64_t def, int64_t lo, int64_t hi);

// METRICS_DIR from the environment, else from the env file, else the default; the path as
// configured (not yet through hostPath). Reads the env file quietly and applies nothing, so it
// serves a fatal stop before the settings were read too.
std::string metricsDirSetting();

// DOCKER_STATUS_SOCKET: the engine's unix socket that the container status questions go to, as
// the engine listens on it (like DOCKER_HOST, not through KVAR_ROOT); empty: they run `docker
// ps`. Read at each question from the environment, where the env file was loaded at the start.
std::string dockerStatusSocket();

// Settings from the env file, the environment and built-in defaults. Never fails.
Config getDefaultConfig();

// Settings read again from the env file and the environment, with the given network lists;
// logs the missing secrets and the list sizes. Never fails.
Config configWithNetworks(std::vector<std::string> antibot, std::vector<std::string> waf);

}  // namespace kvar
