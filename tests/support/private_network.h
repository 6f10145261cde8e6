#pragma once

#include <string>
#include <vector>

namespace kvar::testing {

// Moves the calling process (and every child it starts from then on) into a fresh network
// namespace of its own: only a loopback interface, brought up, with the given extra addresses
// (e.g. "203.0.113.5/32") on it. Nothing sent there can leave the machine, and no port bound
// there collides with the host's. The previous namespace is entered again when it goes.
// Needs root (CAP_SYS_ADMIN); error() tells why it could not be made.
class PrivateNetwork {
  public:
    explicit PrivateNetwork(const std::vector<std::string>& loopbackAddresses);
    ~PrivateNetwork();
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    // Empty when the namespace is in place.
    const std::string& error() const { return error_; }

  private:
    int previous_ = -1;
    bool entered_ = false;
    std::string error_;
};

}  // namespace kvar::testing
