#pragma once

#include <string>

#include "containers/container_status.h"
#include "core/error.h"
#include "core/exec.h"

namespace kvar {

// The docker command line as the container vendor drives it. Containers are addressed by their
// docker container name (kvar_acme_001), which their compose file sets. Every command runs by
// name through PATH with the commands' time-out, ten minutes for compose's up and down; compose
// commands run in the container directory. Paths
// passed here are host paths already resolved (hostPath).

// Which container a start brings up: one the engine does not know yet, or a stopped one.
enum class StartOf { New, Stopped };

// Brings the container up from its compose file and waits 5 seconds (through the clock); logs
// the outcome (a new container by its directory name `dirName`, a stopped one by its container
// name) and returns whether the container runs then (a plan's recorded start counts as running).
bool startContainer(StartOf what, const std::string& name, const std::string& composeFile,
                    const std::string& containerDir, const std::string& dirName = {});

// The line for a container that did not come up, with the command that starts it by hand.
void logNotStarted(const std::string& name, const std::string& containerDir);

// Stops the container (10 s grace; a failure is only logged) and removes it; returns the
// removal's failure, output included.
Status forceRemoveContainer(const std::string& name);

// The outcome of the configuration test inside a container.
struct ConfigTest {
    Status error;          // none when the proxy accepted its files; else everything printed
    bool refused = false;  // the proxy ran and refused its files (not: no running container, an
                           // engine error, a proxy that could not be started)
};

// Tests the proxy configuration inside the running container.
ConfigTest runConfigTest(const std::string& name);

// runConfigTest's error alone.
Status testNginxConfig(const std::string& name);

// Reloads the proxy inside the running container; the error holds everything it printed.
Status reloadNginx(const std::string& name);

// `docker-compose -f FILE up -d`, `down` and `down -v`, run in the container directory, output
// and errors together. Callers rely only on the status and the output text.
CommandResult composeUp(const std::string& composeFile, const std::string& containerDir);
CommandResult composeDown(const std::string& composeFile, const std::string& containerDir);
CommandResult composeDownVolumes(const std::string& composeFile, const std::string& containerDir);

}  // namespace kvar
