/*
 * Gives a test its own network namespace for the life of one object: the constructor keeps a
 * descriptor of the current one, unshares and sets up loopback, and the destructor uses that
 * descriptor to go back.
 */
#include "support/private_network.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/exec.h"

namespace kvar::testing {

namespace {

std::string ip(const std::vector<std::string>& args) {
    CommandResult r = runCommand(Command{"ip", args, "", true});
    return r.error ? "ip " + args.front() + ": " + r.error->text() + ": " + r.output : "";
}

}  // namespace

PrivateNetwork::PrivateNetwork(const std::vector<std::string>& loopbackAddresses) {
    previous_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (previous_ < 0) {
        error_ = std::string("open /proc/self/ns/net: ") + std::strerror(errno);
        return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        error_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return;
    }
    // Set before the ip calls, so the destructor goes back even when one of them fails.
    entered_ = true;
    error_ = ip({"link", "set", "lo", "up"});
    // The first failing ip call ends the setup: later addresses are skipped once error_ is set.
    for (const std::string& a : loopbackAddresses)
        if (error_.empty()) error_ = ip({"addr", "add", a, "dev", "lo"});
}

PrivateNetwork::~PrivateNetwork() {
    // Dropping the last process of the namespace removes it with its addresses.
    if (entered_) ::setns(previous_, CLONE_NEWNET);
    if (previous_ >= 0) ::close(previous_);
}

}  // namespace kvar::testing
