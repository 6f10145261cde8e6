#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "front/front_file.h"
#include "ports/port_allocator.h"
#include "resources/resource_data.h"

namespace kvar {

// One local port that a client's new front file sends traffic to.
struct FrontPort {
    int64_t local = 0;
    int64_t custom = 0;
    int64_t resourceID = 0;
    int64_t container = 0;  // the container's number
};

// Every local port of the plan: resource by resource, container by container, HTTPS before
// HTTP.
std::vector<FrontPort> frontPorts(const std::vector<ResourceData>& resources, const PortPlan& plan);

// The front proxy is shared by every container client of the host, so a pass changes it in one
// step: each client's new front file is tested by the front itself as soon as it is installed
// (a refused one is taken back at once, so the next client's test sees only accepted files),
// and the accepted ones wait here for the pass's one reload. At the end of the clients their
// local ports are checked all at once; the file of a client whose ports are not ready is taken
// back; one reload loads the rest, and only then are their digests stored.
class FrontReloads {
  public:
    // Tests the front's configuration with the client's newly installed file in it. On a
    // refusal the file is taken back with its digest as it was (the next pass tests the same
    // text again), the refusal is logged as the client's failure, and false is returned.
    bool admit(const std::string& clientTitle, FrontInstall& install);

    // A client whose admitted front file waits for the reload, with the local ports that must
    // be ready first.
    void add(const std::string& clientTitle, std::vector<FrontPort> ports, FrontInstall install);

    // Another change of the front's files (a drain removed one) that the reload must load.
    void owe();

    // The readiness check of every added client's ports at once, the take-back of the clients
    // whose ports are not ready, a test when files changed since the last one, and one reload
    // when anything is owed one; the digests of the loaded files are stored after it succeeded.
    void finish();

  private:
    struct Waiting {
        std::string title;
        std::vector<FrontPort> ports;
        FrontInstall install;
    };
    // Whether each waiting client's ports are all ready, logging every port that is not.
    std::vector<bool> checkReadiness();

    std::vector<Waiting> waiting_;
    bool owed_ = false;
    // The front's files changed since its last passing test.
    bool untested_ = false;
};

}  // namespace kvar
