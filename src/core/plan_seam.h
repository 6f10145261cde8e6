#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kvar {

// A container as the commands a plan recorded would have left it.
struct ModelledContainer {
    bool exists = false;
    bool running = false;
};

// Where a plan (a run that records its changes instead of making them) answers the questions
// whose answers its own recorded commands would have changed, and collects the steps it shows
// besides files and commands. Absent in a pass.
class PlanSeam {
  public:
    virtual ~PlanSeam() = default;
    // The container after the recorded commands, or nullopt when none of them touched it (the
    // engine is asked as usual).
    virtual std::optional<ModelledContainer> container(const std::string& name) = 0;
    // One step of a drain, in the plan's words.
    virtual void drainStep(const std::string& text) = 0;
};

// The installed plan, or nullptr in a pass.
PlanSeam* planSeam();

// Installs a plan (nullptr: a pass); returns the previous one.
PlanSeam* setPlanSeam(PlanSeam* seam);

// Whether this run is a plan.
inline bool planning() {
    return planSeam() != nullptr;
}

}  // namespace kvar
