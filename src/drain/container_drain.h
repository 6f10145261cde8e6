#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace kvar {

// Titles reach these operations from the inventory and from directory names on disk. One that
// could not name a client's directories (empty, ".", "..", holding "/" and the like, see
// isValidClientTitle) is refused with a warning before any path is made from it.

// Drains of surplus containers (numbers count+1 .. 20): marks, reports the time left and, once
// the time-out has passed, removes a container with its directories; removes the client's own
// directories after its last container. Asks on the pass's connection (DrainDatabase).
void processDrainingContainers(const std::string& clientTitle, int64_t containersCount);

// `docker-compose -f FILE down -v` in the container directory, then the container's marker.
Status stopAndRemoveContainer(const std::string& containerName, const std::string& composeFile,
                              const std::string& containerDir);

// Removes the container's directory, configuration directory and log directory, each outcome
// logged; never fails.
void removeContainerFiles(const std::string& clientTitle, int64_t containerNum);

// Removes the client's directories and front digest when no "kvar-agent*" directory remains.
Status cleanupClientDirectoryIfEmpty(const std::string& clientTitle);

// Runs processDrainingContainers only when a marker of the client exists, and then adds 1 to
// `processed`.
void checkAndProcessExistingDrainMarkers(const std::string& clientTitle, int64_t containersCount,
                                         int& processed);

// Whether any container drain marker of the client (numbers 1..20, either kind, parsable or
// not) stands in /tmp.
bool hasContainerDrainMarker(const std::string& clientTitle);

}  // namespace kvar
