#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "inventory/records.h"
#include "kvar/container_files.h"
#include "ports/port_allocator.h"
#include "resources/resource_data.h"
#include "settings/settings.h"

namespace kvar {

// What lets the run stage move a container to fresh local ports when its own stay held by
// something that is not a container of its client (a port proxy the engine left behind, another
// program): the run's allocator, the settings its compose file is written with, and the client's
// plan, changed in place. `moved` tells the caller that the plan changed, so the client's front
// file must be written for it.
struct PortMover {
    PortAllocator* allocator = nullptr;
    const Config* cfg = nullptr;
    PortPlan* plan = nullptr;
    bool moved = false;
};

// The run stage of a client's containers 1..ContainersCount, after the file stage: a missing
// container is started, one whose compose file changed is recreated, one whose configuration
// changed is tested and reloaded (a refused configuration gets its previous files back and is
// not reloaded), one whose bind-mount sources had to be made anew is recreated like one whose
// compose file changed, a stopped one is started (and recreated when it will not start). What an
// earlier run recorded as pending (ContainerPending) is finished like a change of this run. Then
// the containers above ContainersCount go to the drain processing. Every outcome is only logged;
// a failure never stops the loop. Containers that do not run at the end of their step are
// counted (RunCounters::ContainersNotRunning).
// With a `mover` (whose plan is `plan`), a container whose ports stay held by no container of
// the client gets fresh ones: compose file and saved ports written for them, and started.
void runContainers(const std::string& clientTitle, const ClientInfo& client,
                   const std::vector<ResourceData>& resources, const PortPlan& plan,
                   ContainerChanges& changes, PortMover* mover = nullptr);

// One container of the run stage, by its state, the file stage's change sets and what is
// pending. Returns whether the container runs at the end of its step (a plan's recorded commands
// count as done).
bool runContainer(const std::string& clientTitle, int64_t containerNum,
                  const std::vector<ResourceData>& resources, const PortPlan& plan,
                  ContainerChanges& changes, const ClientInfo* client = nullptr,
                  PortMover* mover = nullptr);

// The local ports that container `containerNum` publishes by the plan: for each resource in
// list order that has an entry for the container, its HTTP then its HTTPS local ports.
std::vector<int64_t> containerLocalPorts(const std::vector<ResourceData>& resources,
                                         const PortPlan& plan, int64_t containerNum);

// Takes the container down (force-removed when it is still there after 30 s of checks), waits
// up to 180 attempts for its local ports to be free (only 5 when they are held by port proxies
// of the engine that serve no container: those never go), and starts it again from its compose
// file. When the ports stayed held, `heldPorts` (if given) gets those still in use.
// `composeFile` and `containerDir` are resolved host paths. A recreation that stops half-way
// leaves the container down for a later run; the outcome is logged. Returns whether the container
// runs afterwards (a plan's recorded start counts as running).
bool recreateContainer(const std::string& containerName, const std::string& composeFile,
                       const std::string& containerDir, const std::string& clientTitle,
                       const PortPlan& plan, const std::vector<ResourceData>& resources,
                       int64_t containerNum, std::vector<int64_t>* heldPorts = nullptr);

}  // namespace kvar
