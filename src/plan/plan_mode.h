#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "containers/compose_services.h"
#include "core/clock.h"
#include "core/exec.h"
#include "core/fs_overlay.h"
#include "core/plan_seam.h"
#include "plan/door_scope.h"
#include "plan/plan_report.h"
#include "ports/port_door.h"

namespace kvar {

// Plan mode: a run of the same code as a pass in which every change to the host is recorded
// instead of made. Files go to a file system overlay, commands that change something to a
// recorder, waits for their effects are skipped; what only reads (the database, the API, `docker
// ps`, `ss`, port probes) runs for real. At the end the recorded changes are printed.

// The clock of a plan: the waits for outside systems (an API's retries) are waited as in a
// pass, since what they wait for can happen while the plan runs; the waits for the effect of
// a command the plan only recorded are skipped, since nothing would happen.
class PlanClock : public Clock {
  public:
    explicit PlanClock(Clock& base);
    time_point now() override;
    void sleep(duration d) override;
    void waitForOwnCommand(duration d) override;

  private:
    Clock& base_;
};

// Whether a command only reads the host's state, so that a plan runs it for real.
bool readOnlyCommand(const Command& cmd);

// Records the commands of a plan and answers as they would have: a state-changing command is
// kept and answered as a success without running, and its effect on the containers and their
// local ports is modelled for the later questions of the same plan (a container brought up
// runs and its ports listen; one taken down is gone and its ports are free). Read-only
// commands run for real.
class PlanRecorder : public CommandRunner, public PlanSeam {
  public:
    CommandResult run(const Command& cmd) override;
    std::optional<ModelledContainer> container(const std::string& name) override;
    void drainStep(const std::string& text) override;
    // Whether a local port would listen after the recorded commands, or nullopt: ask the host.
    std::optional<bool> portListening(int64_t port) const;
    // The host's ports in use, as the recorded commands would have left them.
    void adjustUsedPorts(std::set<int64_t>& used) const;

    const std::vector<PlanStep>& steps() const { return steps_; }
    int commandCount() const;

  private:
    // The effect of `up` or `down` of a compose file on its container and local ports.
    void modelCompose(const std::string& composeFile, bool up);

    SpawnRunner real_;
    std::map<std::string, ModelledContainer> containers_;
    std::map<int64_t, bool> ports_;
    std::map<std::string, ComposeService> upped_;  // by compose file: brought up by the plan
    std::vector<PlanStep> steps_;
};

// The ports of a plan: the host's, as the recorded commands of `model` would have left them.
class PlanPorts : public PortDoor {
  public:
    PlanPorts(PortDoor& host, const PlanRecorder& model);
    Result<std::set<int64_t>> usedPorts() override;
    Result<std::map<int64_t, std::string>> holders() override;
    std::vector<bool> listening(const std::string& host,
                                const std::vector<int64_t>& ports) override;

  private:
    PortDoor& host_;
    const PlanRecorder& model_;
};

// What a plan puts in place of the real doors: the overlay its files go to, the recorder of its
// commands (and the model of their effects), its clock and its ports. Installed as one set.
struct PlanDoors {
    FsOverlay overlay;
    PlanRecorder recorder;
    PlanClock planClock{clock()};
    PlanPorts ports{portDoor(), recorder};

    Doors doors() { return {&overlay, &recorder, &planClock, &ports, &recorder}; }
};

// How a plan prints its report: the text (diffs, step lines, the summary line) or one JSON
// document of the same content.
enum class PlanFormat { Text, JSON };

// Runs a plan of a pass and prints it on `out` (secrets masked), as text, whose last line is
// "plan: N files would change, M commands would run" or "plan: nothing would change", or as
// JSON. Returns the exit status: 0 when nothing would change, 2 when something would, 1 when
// the run failed as a pass would (nothing printed then).
int runPlan(std::ostream& out, PlanFormat format = PlanFormat::Text);

}  // namespace kvar
