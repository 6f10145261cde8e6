#include "plan/plan_mode.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

#include "containers/compose_services.h"
#include "core/clock.h"
#include "core/format.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/run_counters.h"
#include "run/driver.h"
#include "text/strings.h"

namespace kvar {

namespace {

// The value after "-f" in a compose command's arguments.
std::optional<std::string> composeFileOf(const Command& cmd) {
    for (size_t i = 0; i + 1 < cmd.args.size(); ++i)
        if (cmd.args[i] == "-f") return cmd.args[i + 1];
    return std::nullopt;
}

// A failure line as a plan lists it: without the indentation and the empty line before it that
// place it in the log.
std::string trimLeadingBlanks(std::string_view line) {
    size_t start = line.find_first_not_of(" \t\n");
    return std::string(start == std::string_view::npos ? std::string_view() : line.substr(start));
}

bool hasArg(const Command& cmd, std::string_view arg) {
    return std::find(cmd.args.begin(), cmd.args.end(), arg) != cmd.args.end();
}

}  // namespace

PlanClock::PlanClock(Clock& base) : base_(base) {}

Clock::time_point PlanClock::now() {
    return base_.now();
}

void PlanClock::sleep(duration d) {
    base_.sleep(d);
}

void PlanClock::waitForOwnCommand(duration) {}

bool readOnlyCommand(const Command& cmd) {
    if (cmd.program == "ss") return true;
    return cmd.program == "docker" && !cmd.args.empty() && cmd.args.front() == "ps";
}

CommandResult PlanRecorder::run(const Command& cmd) {
    if (readOnlyCommand(cmd)) return real_.run(cmd);
    steps_.push_back({true, commandLine(cmd), cmd});
    // The one "not run" line of a plan: the callers log what the command did with klogDone,
    // which a plan leaves out, and go on as after a success.
    klog("  → План: команда не выполнялась: %s", steps_.back().text);
    if (cmd.program == "docker-compose") {
        if (std::optional<std::string> file = composeFileOf(cmd)) {
            if (hasArg(cmd, "up")) modelCompose(*file, true);
            if (hasArg(cmd, "down")) modelCompose(*file, false);
        }
    } else if (cmd.program == "docker" && cmd.args.size() >= 2) {
        const std::string& name = cmd.args.back();
        if (cmd.args.front() == "stop") containers_[name] = {true, false};
        if (cmd.args.front() == "rm") containers_[name] = {false, false};
    }
    CommandResult r;
    r.planned = true;
    return r;
}

void PlanRecorder::modelCompose(const std::string& composeFile, bool up) {
    std::optional<ComposeService> service;
    if (up) {
        // What `up` starts is what the writer wrote the file with in this run.
        service = composeService(composeFile);
    } else if (auto it = upped_.find(composeFile); it != upped_.end()) {
        // Taken down again after the plan brought it up: the ports it came up with.
        service = it->second;
    }
    // Else `down` stops the container an earlier pass started from the file that stands on the
    // host, not the one this plan would write: its old ports are the ones freed.
    if (!service) service = hostComposeService(composeFile);
    if (!service) return;
    containers_[service->container] = {up, up};
    for (int64_t port : service->localPorts) ports_[port] = up;
    if (up)
        upped_[composeFile] = *service;
    else
        upped_.erase(composeFile);
}

std::optional<ModelledContainer> PlanRecorder::container(const std::string& name) {
    auto it = containers_.find(name);
    if (it == containers_.end()) return std::nullopt;
    return it->second;
}

std::optional<bool> PlanRecorder::portListening(int64_t port) const {
    auto it = ports_.find(port);
    if (it == ports_.end()) return std::nullopt;
    return it->second;
}

void PlanRecorder::adjustUsedPorts(std::set<int64_t>& used) const {
    for (const auto& [port, listening] : ports_) {
        if (listening)
            used.insert(port);
        else
            used.erase(port);
    }
}

void PlanRecorder::drainStep(const std::string& text) {
    steps_.push_back({false, text, Command{}});
}

int PlanRecorder::commandCount() const {
    return static_cast<int>(
        std::count_if(steps_.begin(), steps_.end(), [](const PlanStep& s) { return s.command; }));
}

PlanPorts::PlanPorts(PortDoor& host, const PlanRecorder& model) : host_(host), model_(model) {}

Result<std::set<int64_t>> PlanPorts::usedPorts() {
    Result<std::set<int64_t>> used = host_.usedPorts();
    if (used) model_.adjustUsedPorts(*used);
    return used;
}

Result<std::map<int64_t, std::string>> PlanPorts::holders() {
    return host_.holders();
}

std::vector<bool> PlanPorts::listening(const std::string& host, const std::vector<int64_t>& ports) {
    std::vector<bool> out(ports.size(), false);
    std::vector<size_t> asked;  // the ports the model does not answer for
    std::vector<int64_t> askedPorts;
    for (size_t i = 0; i < ports.size(); ++i) {
        if (ports[i] < 0 || ports[i] > 65535) continue;
        if (std::optional<bool> modelled = model_.portListening(ports[i]))
            out[i] = *modelled;
        else {
            asked.push_back(i);
            askedPorts.push_back(ports[i]);
        }
    }
    if (asked.empty()) return out;
    std::vector<bool> answers = host_.listening(host, askedPorts);
    for (size_t k = 0; k < asked.size(); ++k) out[asked[k]] = answers[k];
    return out;
}

int runPlan(std::ostream& out, PlanFormat format) {
    PlanDoors plan;
    // Only this plan's failures: the counters live as long as the process.
    const size_t failuresBefore = runCounters().Failures.size();
    int status = 0;
    {
        DoorScope installed(plan.doors());
        status = runMain();
    }
    flushLog();
    if (status != 0) return 1;

    std::vector<std::string> errors;
    const std::vector<std::string>& failures = runCounters().Failures;
    for (size_t i = failuresBefore; i < failures.size(); ++i)
        errors.emplace_back(trimLeadingBlanks(failures[i]));
    FileChanges files = describeFileChanges(plan.overlay);
    const std::vector<PlanStep>& steps = plan.recorder.steps();
    out << (format == PlanFormat::JSON ? planJSON(files, steps, errors)
                                       : planText(files, steps, errors));
    out.flush();
    return planExitStatus(files.files, plan.recorder.commandCount(), errors.size());
}

}  // namespace kvar
