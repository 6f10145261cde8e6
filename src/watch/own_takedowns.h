#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kvar {

// The containers that the running pass said it takes down (a recreation, a drain's end, a
// removal): their stop, die and destroy events are the pass's own work, not a death to answer
// with a pass, and they do not feed the container back-off. They stay the pass's own while it
// runs and for kGrace after it, since the engine's events come a little after the fact.
class OwnTakeDowns {
  public:
    using time_point = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::seconds kGrace{5};

    // Bytes read from the pass's channel: one container name a line, a line split across reads
    // is joined.
    void take(std::string_view bytes);
    // The pass ended at `at`: what it noted is its own until `at` + kGrace; what earlier
    // passes noted and has expired is forgotten.
    void passEnded(time_point at);
    // Whether an event of `container` at `now` is the pass's own.
    bool owns(const std::string& container, time_point now) const;

  private:
    std::string partial_;
    // nullopt: noted by the running pass.
    std::map<std::string, std::optional<time_point>> until_;
};

}  // namespace kvar
