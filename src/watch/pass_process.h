#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/error.h"

namespace kvar {

// A running pass as the watcher sees it: the child, the leader of its own process group (its
// commands stay in that group), and the watcher's end of the channel on which the pass names
// the containers it takes down.
struct PassProcess {
    pid_t pid = -1;
    int notes = -1;
};

// Starts a pass: `program` (the watcher's own file; the running image when that path cannot be
// run) with `env` and the channel's variable added. The pass leads a process group of its own
// and gets SIGTERM when the watcher dies, however the watcher dies.
Result<PassProcess> spawnPass(const std::string& program, const std::vector<std::string>& env);

// `sig` to the pass's whole process group: the pass and every command it runs.
void signalPassGroup(pid_t pass, int sig);

}  // namespace kvar
