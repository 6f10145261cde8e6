#pragma once

#include <string>

#include "containers/container_listing.h"
#include "core/error.h"

namespace kvar {

// (false, false) for a container that does not exist or when the engine could not be listed (no
// docker, no daemon), (true, false) for a stopped one, (true, true) for a running one.
// The engine is asked for the list of all its containers, names and states, in one question:
// one `docker ps -a` command or, when DOCKER_STATUS_SOCKET names the engine's unix socket, one
// request to its HTTP API there. A socket that cannot be asked is logged (once per pass) and the
// command asked instead. Inside a ContainerStatusPass the list is kept and answers the later
// questions until a command that changes containers forgets it; outside one every question asks.
// A `docker ps` stopped at its time-out is not run again in the pass: the later questions answer
// (false, false) at once, as after a failed listing.
ContainerStatus checkContainerStatus(const std::string& name);

// The same, always asked of the engine now (a wait for a container to go or to start); the answer
// renews the pass's list.
ContainerStatus checkContainerStatusAfresh(const std::string& name);

// A command that may start, stop, remove or recreate containers ran (or was planned): the next
// question lists the engine again.
void forgetContainerListing();

// Why the engine could not be listed, or none when it answers: the pass's kept list answers
// without a question; else the engine is listed now (and the list kept inside a pass).
Status engineListingError();

// Which running container publishes each host port, asked of the engine now (its socket when
// DOCKER_STATUS_SOCKET names one that answers, else `docker ps`). For the rare question of who
// holds a port, so it is not part of the kept list.
Result<PublishedPorts> publishedPorts();

// One pass of the program: while it lives, the engine's list answers the status questions, and a
// socket that failed is not asked again. Not nested.
class ContainerStatusPass {
  public:
    ContainerStatusPass();
    ~ContainerStatusPass();
    ContainerStatusPass(const ContainerStatusPass&) = delete;
    ContainerStatusPass& operator=(const ContainerStatusPass&) = delete;
};

}  // namespace kvar
