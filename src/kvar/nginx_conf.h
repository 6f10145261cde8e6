#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "settings/settings.h"
#include "text/file_hash.h"

namespace kvar {

// The container main config before its values are filled in: 99 lines with the verbs, in
// order, of WorkerProcesses, POD_IP, host name, WorkerConnections, client title and connection
// string.
std::string_view mainConfigTemplate();

// The connection string as one argument of the main config: as it stands, unless it holds a
// blank, ";", "{", "}", "#", a quote or a backslash, which nginx would read as the end of the
// argument, a comment or an escape; then as an nginx quoted string with '"' and '\' escaped.
std::string nginxConfigArgument(std::string_view value);

// The main config text for the given values; texts go in as they stand but the connection
// string, which goes in through nginxConfigArgument.
std::string renderNginxConf(int64_t workerProcesses, std::string_view podIP,
                            std::string_view hostname, int64_t workerConnections,
                            std::string_view clientTitle, std::string_view connectionString);

// The POD_IP of a main config text: the second "="-piece of the first line holding
// "env POD_IP=", without one trailing ";", trimmed; empty when there is none.
std::string podIPFromText(std::string_view text);

// The POD_IP of the main config at `path`, or empty when it cannot be read or holds none.
std::string extractPodIPFromConfig(const std::string& path);

// Client title and container number text taken from a main config path: the component after
// "kvar-nginx", and the rest of a component that begins with "kvar-agent"; later components
// win. Defaults: empty title, "001".
struct ConfPathNames {
    std::string clientTitle;
    std::string containerNum = "001";
};
ConfPathNames namesFromConfPath(std::string_view path);

// A new POD_IP "135.%d.%d.%d", each number uniform in 1..254.
std::string randomPodIP();

// Writes the main config at `path` (a resolved path) when its content changed; keeps
// `existingPodIP` when it is not empty, else draws a new one. Returns whether the file was
// written; the error is the write's (or `before`'s, see writeFileIfChanged). A new file is
// made owner-only (kCredentialFileMode less umask): it holds the connection string.
Result<bool> generateNginxConf(const std::string& path, std::string_view connectionString,
                               std::string_view existingPodIP, const Config& cfg,
                               const BeforeWrite& before = nullptr);

}  // namespace kvar
