#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"

namespace kvar {

// The one door to the host's local ports: which are in use, who listens on them, which of a
// list listen. Deciding code asks it and never asks whether it runs in a plan: a plan installs
// its own door, which answers for the containers its recorded commands would have started or
// taken down.
class PortDoor {
  public:
    virtual ~PortDoor() = default;
    // The ports of both ranges in use now; error "ошибка выполнения ss: %w".
    virtual Result<std::set<int64_t>> usedPorts() = 0;
    // The listening process of each port of both ranges (empty: ss could not tell); error
    // "ошибка выполнения ss: %w".
    virtual Result<std::map<int64_t, std::string>> holders() = 0;
    // Whether each of `ports` listens on `host`, in their order, by checkPortsListening's rule.
    virtual std::vector<bool> listening(const std::string& host,
                                        const std::vector<int64_t>& ports) = 0;
};

// The host itself: `ss` and connection probes.
class HostPorts : public PortDoor {
  public:
    Result<std::set<int64_t>> usedPorts() override;
    Result<std::map<int64_t, std::string>> holders() override;
    std::vector<bool> listening(const std::string& host,
                                const std::vector<int64_t>& ports) override;
};

// The process's port door; the host's unless another one is installed.
PortDoor& portDoor();

// Installs a port door (nullptr restores the host's); returns the previous one.
PortDoor* setPortDoor(PortDoor* door);

}  // namespace kvar
