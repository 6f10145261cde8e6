#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "inventory/records.h"
#include "kvar/container_pending.h"
#include "ports/port_allocator.h"
#include "resources/resource_data.h"
#include "settings/settings.h"
#include "text/file_backup.h"

namespace kvar {

// What the file stage changed, per container number; the run stage acts on it.
struct ContainerChanges {
    std::set<int64_t> configChanged;   // main config, mime table or a resource file
    std::set<int64_t> composeChanged;  // the compose file
    // The configuration files of each container as they were before this run, one backup per
    // file that changed (a file new in this run is kept as missing), in the order written. The
    // run stage puts them back when the container's proxy refuses the new configuration.
    std::map<int64_t, std::vector<FileBackup>> previousConfig;
    // The bind-mount sources (main config, mime table, conf.d, log directory) that this run had
    // to make anew, per container. A running container keeps the file or directory it was
    // started with, deleted or not, so it sees a new one only when it is created again.
    std::map<int64_t, std::vector<std::string>> mountsMadeAnew;
    // What each container still has to do, recorded before its files changed and including what
    // an earlier run left unfinished; the run stage clears what it completes.
    std::map<int64_t, ContainerPending> pending;
};

// The file stage for containers 1..ContainersCount: directories, main config, mime table,
// resource files, compose file and saved ports, in that order per container. The client must
// have passed validateKVARClient. The first error ends the stage and is returned; files
// written before it stay.
Result<ContainerChanges> prepareContainerFiles(const std::string& clientTitle,
                                               const ClientInfo& client,
                                               const std::vector<ResourceData>& resources,
                                               const PortPlan& plan, const Config& cfg);

// Prepares and runs the client's containers: the file stage, then the run stage
// (runContainers). A client that fails validateKVARClient is refused before any path is made.
// Only the file stage's errors are returned; the run stage logs its own outcome.
struct PortMover;

// With a `mover` (runContainers), a container whose ports stay held may move to fresh ones.
Status setupContainers(const std::string& clientTitle, const ClientInfo& client,
                       const std::vector<ResourceData>& resources, const PortPlan& plan,
                       const Config& cfg, PortMover* mover = nullptr);

}  // namespace kvar
