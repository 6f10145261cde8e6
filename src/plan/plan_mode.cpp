#include "plan/plan_mode.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <utility>

#include "containers/compose_services.h"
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

// A removed file whose content a plan prints is one the program wrote itself and removes by
// name; those are small. Anything larger, or inside a removed directory (a container's access
// logs, whatever else was put there), is shown by its path and size and never read, so that a
// plan's output and memory do not grow with files that are not the program's.
constexpr off_t kShownFileLimit = 1 << 20;

// What a host path holds, read with no overlay in the way.
struct HostState {
    FsOverlay::Kind kind = FsOverlay::Kind::Missing;
    std::string data;    // a file's content (when `shown`) or a link's target
    bool shown = false;  // a regular file whose content was read
    off_t size = 0;
    mode_t mode = 0;  // permission bits
};

// `readContent`: read a regular file of at most kShownFileLimit bytes, as the door reads, not
// following a link and not waiting on a FIFO put in its place meanwhile.
HostState hostState(const std::string& path, bool readContent) {
    HostState h;
    struct stat st {};
    if (statPath(path, st, false) != 0) return h;
    h.mode = st.st_mode & 07777;
    h.size = st.st_size;
    if (S_ISLNK(st.st_mode)) {
        h.kind = FsOverlay::Kind::Link;
        if (Result<std::string> t = readLink(path)) h.data = *t;
        return h;
    }
    if (S_ISDIR(st.st_mode)) {
        h.kind = FsOverlay::Kind::Directory;
        return h;
    }
    h.kind = FsOverlay::Kind::File;
    if (!readContent || !S_ISREG(st.st_mode) || st.st_size > kShownFileLimit) return h;
    ReadOptions o;
    o.flags = O_NOFOLLOW | O_NONBLOCK;
    o.limit = kShownFileLimit;
    o.check = [](const struct stat& s) -> Status {
        if (!S_ISREG(s.st_mode)) return Error("not a regular file");
        return std::nullopt;
    };
    if (Result<std::string> c = readFileWith(path, o)) {
        h.data = std::move(*c);
        h.shown = true;
    }
    return h;
}

std::string octal(mode_t m) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
    return buf;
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

    // Everything at `path` on the host, about to be removed; `inTree`: below a removed
    // directory.
    void removed(const std::string& path, const HostState& h, bool inTree) {
        switch (h.kind) {
            case FsOverlay::Kind::File:
                if (!inTree && h.shown) return fileDiff(path, h.data, std::nullopt);
                return line(strf("- file %s (%d bytes)", path, static_cast<int64_t>(h.size)), true);
            case FsOverlay::Kind::Link:
                return line("- link " + path + " -> " + h.data, true);
            case FsOverlay::Kind::Directory: {
                std::vector<std::string> names;
                if (Result<std::vector<DirEntry>> entries = listDirectory(path))
                    for (const DirEntry& e : *entries) names.push_back(e.name);
                std::sort(names.begin(), names.end());
                for (const std::string& n : names) {
                    std::string child = path + "/" + n;
                    removed(child, hostState(child, false), true);
                }
                return line("- directory " + path, false);
            }
            case FsOverlay::Kind::Missing:
                return;
        }
    }

    // A mode the pass sets on what stays in place.
    void modeChange(const std::string& path, mode_t from, mode_t to, bool countsAsFile) {
        if (from == to) return;
        line("~ mode " + path + " " + octal(from) + " -> " + octal(to), countsAsFile);
    }

    void entry(const std::string& path, const FsOverlay::Entry& e) {
        HostState h = hostState(path, e.kind != FsOverlay::Kind::Directory);
        const mode_t mode = e.mode & 07777;
        switch (e.kind) {
            case FsOverlay::Kind::File:
                if (h.kind == FsOverlay::Kind::File && h.shown) {
                    bool same = h.data == e.data;
                    if (!same) fileDiff(path, h.data, e.data);
                    return modeChange(path, h.mode, mode, same);
                }
                if (h.kind != FsOverlay::Kind::Missing) removed(path, h, false);
                return fileDiff(path, std::nullopt, e.data);
            case FsOverlay::Kind::Link:
                if (h.kind == FsOverlay::Kind::Link && h.data == e.data) return;
                if (h.kind != FsOverlay::Kind::Missing) removed(path, h, false);
                return line("+ link " + path + " -> " + e.data, true);
            case FsOverlay::Kind::Directory:
                if (h.kind == FsOverlay::Kind::Directory)
                    return modeChange(path, h.mode, mode, true);
                if (h.kind != FsOverlay::Kind::Missing) removed(path, h, false);
                return line("+ directory " + path, false);
            case FsOverlay::Kind::Missing:
                return removed(path, h, false);
        }
    }
};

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

namespace {

// The service of a compose file as it stands on the host, for a container that an earlier pass
// started from it: only its text, read past the plan's overlay, tells which ports that
// container holds. The writer puts "    container_name: NAME" and
// "      - 127.0.0.1:LOCAL:PORT/tcp" lines in it.
std::optional<ComposeService> hostComposeService(const std::string& composeFile) {
    Result<std::string> text = readHostFile(composeFile);
    if (!text) return std::nullopt;
    constexpr std::string_view kName = "container_name:";
    constexpr std::string_view kPort = "- 127.0.0.1:";
    ComposeService s;
    for (std::string_view rest = *text; !rest.empty();) {
        size_t end = rest.find('\n');
        std::string_view line = trimSpace(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.starts_with(kName)) {
            s.container = std::string(trimSpace(line.substr(kName.size())));
        } else if (line.starts_with(kPort)) {
            std::string_view digits = line.substr(kPort.size());
            digits = digits.substr(0, digits.find(':'));
            int64_t port = 0;
            auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
            if (ec == std::errc() && ptr == digits.data() + digits.size())
                s.localPorts.push_back(port);
        }
    }
    if (s.container.empty()) return std::nullopt;
    return s;
}

}  // namespace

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
    PlanClock planClock(clock());
    FsOverlay* oldOverlay = setFsOverlay(&overlay);
    CommandRunner* oldRunner = setCommandRunner(&recorder);
    PlanSeam* oldSeam = setPlanSeam(&recorder);
    Clock* oldClock = setClock(&planClock);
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
