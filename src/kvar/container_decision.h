#pragma once

#include <string>
#include <vector>

namespace kvar {

// The run stage of one container as a controller runs it: what is seen of the container and of
// this run's files (observe), the one step that follows from it (decide, a pure function), and
// the step carried out (act). Kept apart so that the table of steps is tested without an engine.

// What the run stage knows of a container before it acts.
struct ContainerObservation {
    bool exists = false;   // the engine knows it, in any state
    bool running = false;  // the engine runs it
    bool composeChanged = false;
    // Bind-mount sources this run had to make anew (a running container keeps the old ones).
    std::vector<std::string> mountsMadeAnew = {};
    bool pendingRecreate = false;  // an earlier run left a recreation unfinished
    bool configChanged = false;
    bool pendingReload = false;  // an earlier run left a test and reload unfinished
};

// Why a container is taken down and up again.
enum class RecreateReason { None, ComposeChanged, MountsMadeAnew, PendingRecreate };

// Why the proxy inside a running container is tested and reloaded; None: it is left as it is.
enum class ReloadReason { None, ConfigChanged, PendingReload };

struct ContainerStep {
    enum class Action {
        StartNew,           // no container yet: up from its compose file
        Recreate,           // down and up, for `recreate`
        StartElseRecreate,  // stopped: started (recreated when it will not start), then `reload`
        TestAndReload,      // running: test and reload, for `reload`
        Nothing,            // running, nothing changed
    };
    Action action = Action::Nothing;
    RecreateReason recreate = RecreateReason::None;
    ReloadReason reload = ReloadReason::None;
    bool operator==(const ContainerStep&) const = default;
};

// The step for what was seen. A recreation loads every file, so it wins over a reload; the
// reasons to recreate count in the order compose file, mounts made anew, pending recreation.
ContainerStep decideContainer(const ContainerObservation& seen);

}  // namespace kvar
