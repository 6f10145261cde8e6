#include "plan/plan_mode.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

#include "core/clock.h"
#include "core/format.h"
#include "core/fs.h"
#include "core/log.h"
#include "plan/secret_mask.h"
#include "plan/unified_diff.h"
#include "run/driver.h"
#include "text/strings.h"

namespace kvar {

namespace {

// Waits are skipped: nothing that a plan waits for would happen.
class NoWaitClock : public Clock {
  public:
    time_point now() override { return std::chrono::system_clock::now(); }
    void sleep(duration) override {}
};

bool plainWord(const std::string& w) {
    return !w.empty() && std::all_of(w.begin(), w.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 ||
               std::string_view("_./:=@%+,-").find(static_cast<char>(c)) != std::string_view::npos;
    });
}

std::string shellWord(const std::string& w) {
    if (plainWord(w)) return w;
    std::string out = "'";
    for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The value after "-f" in a compose command's arguments.
std::optional<std::string> composeFileOf(const Command& cmd) {
    for (size_t i = 0; i + 1 < cmd.args.size(); ++i)
        if (cmd.args[i] == "-f") return cmd.args[i + 1];
    return std::nullopt;
}

bool hasArg(const Command& cmd, std::string_view arg) {
    return std::find(cmd.args.begin(), cmd.args.end(), arg) != cmd.args.end();
}

// What a host path holds, read with no overlay in the way.
struct HostState {
    FsOverlay::Kind kind = FsOverlay::Kind::Missing;
    std::string data;  // a file's content or a link's target
};

HostState hostState(const std::string& path) {
    HostState h;
    struct stat st {};
    if (statPath(path, st, false) != 0) return h;
    if (S_ISLNK(st.st_mode)) {
        h.kind = FsOverlay::Kind::Link;
        if (Result<std::string> t = readLink(path)) h.data = *t;
    } else if (S_ISDIR(st.st_mode)) {
        h.kind = FsOverlay::Kind::Directory;
    } else {
        h.kind = FsOverlay::Kind::File;
        if (Result<std::string> c = readFile(path)) h.data = *c;
    }
    return h;
}

class Describer {
  public:
    FileChanges out;

    void fileDiff(const std::string& path, const std::optional<std::string>& before,
                  const std::optional<std::string>& after) {
        out.text += unifiedDiff(path, before, after);
        ++out.files;
    }
    void line(const std::string& text, bool countsAsFile) {
        out.text += text + "\n";
        if (countsAsFile) ++out.files;
    }

    // Everything at `path` on the host, about to be removed.
    void removed(const std::string& path, const HostState& h) {
        switch (h.kind) {
            case FsOverlay::Kind::File:
                fileDiff(path, h.data, std::nullopt);
                break;
            case FsOverlay::Kind::Link:
                line("- link " + path + " -> " + h.data, true);
                break;
            case FsOverlay::Kind::Directory: {
                std::vector<std::string> names;
                if (Result<std::vector<DirEntry>> entries = listDirectory(path))
                    for (const DirEntry& e : *entries) names.push_back(e.name);
                std::sort(names.begin(), names.end());
                for (const std::string& n : names) {
                    std::string child = path + "/" + n;
                    removed(child, hostState(child));
                }
                line("- directory " + path, false);
                break;
            }
            case FsOverlay::Kind::Missing:
                break;
        }
    }

    void entry(const std::string& path, const FsOverlay::Entry& e) {
        HostState h = hostState(path);
        switch (e.kind) {
            case FsOverlay::Kind::File:
                if (h.kind == FsOverlay::Kind::File && h.data == e.data) return;
                if (h.kind == FsOverlay::Kind::File) return fileDiff(path, h.data, e.data);
                if (h.kind != FsOverlay::Kind::Missing) removed(path, h);
                return fileDiff(path, std::nullopt, e.data);
            case FsOverlay::Kind::Link:
                if (h.kind == FsOverlay::Kind::Link && h.data == e.data) return;
                if (h.kind != FsOverlay::Kind::Missing) removed(path, h);
                return line("+ link " + path + " -> " + e.data, true);
            case FsOverlay::Kind::Directory:
                if (h.kind == FsOverlay::Kind::Directory) return;
                if (h.kind != FsOverlay::Kind::Missing) removed(path, h);
                return line("+ directory " + path, false);
            case FsOverlay::Kind::Missing:
                return removed(path, h);
        }
    }
};

}  // namespace

bool readOnlyCommand(const Command& cmd) {
    if (cmd.program == "ss") return true;
    return cmd.program == "docker" && !cmd.args.empty() && cmd.args.front() == "ps";
}

std::string commandLine(const Command& cmd) {
    std::string out;
    if (!cmd.workDir.empty()) out = "cd " + shellWord(cmd.workDir) + " && ";
    out += shellWord(cmd.program);
    for (const std::string& a : cmd.args) out += " " + shellWord(a);
    return out;
}

CommandResult PlanRecorder::run(const Command& cmd) {
    if (readOnlyCommand(cmd)) return real_.run(cmd);
    steps_.push_back({true, commandLine(cmd)});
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
    Result<std::string> text = readFile(composeFile);
    if (!text) return;
    // The lines the compose writer makes: "    container_name: NAME" and
    // "      - 127.0.0.1:LOCAL:PORT/tcp".
    constexpr std::string_view kName = "container_name:";
    constexpr std::string_view kPort = "- 127.0.0.1:";
    for (std::string_view rest = *text; !rest.empty();) {
        size_t end = rest.find('\n');
        std::string_view line = trimSpace(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.starts_with(kName)) {
            containers_[std::string(trimSpace(line.substr(kName.size())))] = {up, up};
        } else if (line.starts_with(kPort)) {
            std::string_view digits = line.substr(kPort.size());
            digits = digits.substr(0, digits.find(':'));
            int64_t port = 0;
            auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
            if (ec == std::errc() && ptr == digits.data() + digits.size()) ports_[port] = up;
        }
    }
}

std::optional<ModelledContainer> PlanRecorder::container(const std::string& name) {
    auto it = containers_.find(name);
    if (it == containers_.end()) return std::nullopt;
    return it->second;
}

std::optional<bool> PlanRecorder::portListening(int64_t port) {
    auto it = ports_.find(port);
    if (it == ports_.end()) return std::nullopt;
    return it->second;
}

void PlanRecorder::adjustUsedPorts(std::set<int64_t>& used) {
    for (const auto& [port, listening] : ports_) {
        if (listening)
            used.insert(port);
        else
            used.erase(port);
    }
}

void PlanRecorder::drainStep(const std::string& text) {
    steps_.push_back({false, text});
}

int PlanRecorder::commandCount() const {
    return static_cast<int>(
        std::count_if(steps_.begin(), steps_.end(), [](const PlanStep& s) { return s.command; }));
}

FileChanges describeFileChanges(const FsOverlay& overlay) {
    // The host's files as they stand, read with no overlay in the way.
    FsOverlay* installed = setFsOverlay(nullptr);
    Describer d;
    for (const std::string& path : overlay.order())
        if (const FsOverlay::Entry* e = overlay.entry(path)) d.entry(path, *e);
    setFsOverlay(installed);
    return d.out;
}

int runPlan(std::ostream& out) {
    FsOverlay overlay;
    PlanRecorder recorder;
    NoWaitClock noWait;
    FsOverlay* oldOverlay = setFsOverlay(&overlay);
    CommandRunner* oldRunner = setCommandRunner(&recorder);
    PlanSeam* oldSeam = setPlanSeam(&recorder);
    Clock* oldClock = setClock(&noWait);
    int status = runMain();
    setClock(oldClock);
    setPlanSeam(oldSeam);
    setCommandRunner(oldRunner);
    setFsOverlay(oldOverlay);
    flushLog();
    if (status != 0) return 1;

    FileChanges files = describeFileChanges(overlay);
    out << maskSecrets(files.text);
    for (const PlanStep& step : recorder.steps()) out << step.text << "\n";
    int commands = recorder.commandCount();
    if (files.files == 0 && commands == 0) {
        out << "plan: nothing would change\n";
        out.flush();
        return 0;
    }
    out << strf("plan: %d files would change, %d commands would run\n", files.files, commands);
    out.flush();
    return 2;
}

}  // namespace kvar
