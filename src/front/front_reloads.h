#pragma once

#include <cstdint>
#include <set>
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
// step. The clients' new front files are installed as the pass meets them; then the front tests
// them all at once (test()): a refused file is taken back, with its digest as it was, before
// anything can reload it, so what stays on disk is what the front accepts. The accepted clients
// run their containers and wait here (add()); at the end (finish()) their local ports are checked
// all at once, the file of a client whose ports are not ready is taken back, one reload loads
// the rest, and only then are their digests stored.
class FrontReloads {
  public:
    // A client's newly installed front file, for the next test.
    void installed(const std::string& clientTitle, FrontInstall install);

    // The front's test of its configuration with every installed file in it. Files the front
    // refuses are found by the file its words name (or, when they name none, by testing the new
    // files one after another), taken back with their digests as they were, and logged as their
    // clients' failures. Returns the clients whose files were refused.
    std::set<std::string> test();

    // The client's front file written again after its test (its containers moved to fresh
    // ports): an earlier install of this pass keeps what it would take back, and the front is
    // tested again before the reload.
    void rewritten(const std::string& clientTitle, FrontInstall install);

    // Takes back a client's installed file with no digest stored (its containers failed), so
    // the next pass installs it again.
    void takeBack(const std::string& clientTitle);

    // An accepted client whose file waits for the reload, with the local ports that must be
    // ready first.
    void add(const std::string& clientTitle, std::vector<FrontPort> ports);

    // Another change of the front's files (a drain removed one) that the reload must load.
    void owe();

    // The readiness check of every added client's ports at once, the take-back of the clients
    // whose ports are not ready, a test when files changed since the last one, and one reload
    // when anything is owed one; the digests of the loaded files are stored after it succeeded.
    void finish();

  private:
    struct Installed {
        std::string title;
        FrontInstall install;
        bool tested = false;
        std::vector<FrontPort> ports;
        bool waiting = false;  // accepted and added: loaded by the reload when ready
    };
    Installed* find(const std::string& title);
    // Refuses one client's file: failure line, take-back with its digest, and a previous file
    // without a stored digest tested too (removed when the front refuses it as well); the
    // client goes into `refused`.
    void refuse(Installed& in, const Status& why, std::set<std::string>& refused);
    // The new files, set aside and put back one after another with a test each.
    void testOneByOne(std::vector<Installed*> untested, const Status& why,
                      std::set<std::string>& refused);
    // Whether each waiting client's ports are all ready, logging every port that is not.
    std::vector<bool> checkReadiness(const std::vector<Installed*>& waiting);

    std::vector<Installed> files_;
    bool owed_ = false;
    // The front's files changed since its last passing test.
    bool untested_ = false;
};

}  // namespace kvar
