/*
 * Compares the entries of an overlay with what the host holds at the same paths, and renders the
 * differences, together with a plan's recorded steps and errors, as text or JSON. fileChanges
 * takes the installed overlay out of the way while a Describer reads the host, then puts it back.
 * describeFileChanges makes that comparison once and keeps the list, its text and its count
 * together, so either rendering rests on one reading of the host. Secrets are masked in planText
 * and planJSON, not earlier: the text and diffs in FileChanges are still raw.
 */
#include "plan/plan_report.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/format.h"
#include "core/fs.h"
#include "plan/secret_mask.h"
#include "plan/unified_diff.h"

namespace kvar {

namespace {

// A removed file whose content a plan prints is one the program wrote itself and removes by
// name; those are small. Anything larger, or inside a removed directory (a container's access
// logs, whatever else was put there), is shown by its path and size and never read, so that a
// plan's output and memory do not grow with files that are not the program's.
constexpr off_t kShownFileLimit = 1 << 20;

using Kind = FileChange::Kind;
using Action = FileChange::Action;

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
    // The link itself has to be examined, not its target, or the S_ISLNK branch below could not be
    // taken. A failure of any sort, not just an absent path, leaves the kind at Missing, so the
    // path is then treated as holding nothing.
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
    // FIFOs, sockets and devices land here too: they count as File with `shown` false, so they are
    // reported by size and not by a diff.
    h.kind = FsOverlay::Kind::File;
    if (!readContent || !S_ISREG(st.st_mode) || st.st_size > kShownFileLimit) return h;
    ReadOptions o;
    o.flags = O_NOFOLLOW | O_NONBLOCK;
    o.limit = kShownFileLimit;
    // Repeats the test made on `st`, since the path may name something else by the time it is
    // opened. An error here fails the read, and `shown` stays false.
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

// Keeps the setuid, setgid and sticky bits: 0644 gives "0644" and 04755 gives "4755". The mask
// caps the value at four octal digits, so they fit in `buf` with the terminator.
std::string octal(mode_t m) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
    return buf;
}

FileChange change(const std::string& path, Kind kind, Action action) {
    FileChange c;
    c.path = path;
    c.kind = kind;
    c.action = action;
    return c;
}

// Collects changes in the order they are found. `entry` is the way in, called for one overlay path
// at a time; the other methods append to `out`. One path may yield several changes, such as a
// removed link followed by a created file.
class Describer {
  public:
    std::vector<FileChange> out;

    void fileDiff(const std::string& path, const std::optional<std::string>& before,
                  const std::optional<std::string>& after) {
        // The absent side decides the action. Callers give at least one side; with neither, the
        // change would be listed as a creation.
        Action a = !before ? Action::Create : !after ? Action::Remove : Action::Change;
        FileChange c = change(path, Kind::File, a);
        c.diff = unifiedDiff(path, before, after);
        out.push_back(std::move(c));
    }

    void directory(const std::string& path, Action a) {
        FileChange c = change(path, Kind::Directory, a);
        // Creating or removing a directory is listed but leaves the file count alone, unlike a new
        // mode on a directory that stays, which `entry` passes as counted.
        c.counted = false;
        out.push_back(std::move(c));
    }

    // Everything at `path` on the host, about to be removed; `inTree`: below a removed
    // directory.
    void removed(const std::string& path, const HostState& h, bool inTree) {
        switch (h.kind) {
            case FsOverlay::Kind::File:
                if (!inTree && h.shown) return fileDiff(path, h.data, std::nullopt);
                out.push_back(change(path, Kind::File, Action::Remove));
                // Having a size is what marks a removal without content: changeLine and planJSON
                // test it to choose between size and diff.
                out.back().size = static_cast<int64_t>(h.size);
                return;
            case FsOverlay::Kind::Link:
                out.push_back(change(path, Kind::Link, Action::Remove));
                out.back().target = h.data;
                return;
            case FsOverlay::Kind::Directory: {
                std::vector<std::string> names;
                // If the listing fails, the directory is still reported, without its contents.
                if (Result<std::vector<DirEntry>> entries = listDirectory(path))
                    for (const DirEntry& e : *entries) names.push_back(e.name);
                // The file system promises no order of names; sorting keeps the report the same
                // from run to run.
                std::sort(names.begin(), names.end());
                for (const std::string& n : names) {
                    std::string child = path + "/" + n;
                    // Children come before their directory, the order a removal has to take: /d/a,
                    // /d/b, then /d. A link in the tree is listed with its target, not followed.
                    removed(child, hostState(child, false), true);
                }
                directory(path, Action::Remove);
                return;
            }
            case FsOverlay::Kind::Missing:
                return;
        }
    }

    // A mode the pass sets on what stays in place.
    void modeChange(const std::string& path, Kind kind, mode_t from, mode_t to, bool counted) {
        if (from == to) return;
        FileChange c = change(path, kind, Action::Mode);
        c.modeFrom = from;
        c.modeTo = to;
        c.counted = counted;
        out.push_back(std::move(c));
    }

    void entry(const std::string& path, const FsOverlay::Entry& e) {
        // When the overlay holds a directory, a file standing in its place is not read, so its
        // removal is reported by size.
        HostState h = hostState(path, e.kind != FsOverlay::Kind::Directory);
        const mode_t mode = e.mode & 07777;
        switch (e.kind) {
            case FsOverlay::Kind::File:
                if (h.kind == FsOverlay::Kind::File && h.shown) {
                    // A diff already counts this path, so a mode change beside it is listed
                    // uncounted: new content plus 0644 to 0600 gives two changes but one counted
                    // file. With equal content, the mode change itself is counted.
                    bool same = h.data == e.data;
                    if (!same) fileDiff(path, h.data, e.data);
                    return modeChange(path, Kind::File, h.mode, mode, same);
                }
                // A host file that was not read (too large, not regular, or failing to open) also
                // comes here: with no old text to compare, it is listed as removed by size, then
                // as created with its whole new content.
                if (h.kind != FsOverlay::Kind::Missing) removed(path, h, false);
                return fileDiff(path, std::nullopt, e.data);
            case FsOverlay::Kind::Link:
                if (h.kind == FsOverlay::Kind::Link && h.data == e.data) return;
                if (h.kind != FsOverlay::Kind::Missing) removed(path, h, false);
                out.push_back(change(path, Kind::Link, Action::Create));
                out.back().target = e.data;
                return;
            case FsOverlay::Kind::Directory:
                if (h.kind == FsOverlay::Kind::Directory)
                    return modeChange(path, Kind::Directory, h.mode, mode, true);
                if (h.kind != FsOverlay::Kind::Missing) removed(path, h, false);
                directory(path, Action::Create);
                return;
            case FsOverlay::Kind::Missing:
                // A path the plan both created and removed is Missing on the host as well, and
                // `removed` then adds nothing.
                return removed(path, h, false);
        }
    }
};

std::string changeLine(const FileChange& c) {
    // Must be tested first: a mode change has kind File or Directory, and further down it would be
    // printed as a diff or as a removed directory.
    if (c.action == Action::Mode)
        return "~ mode " + c.path + " " + octal(c.modeFrom) + " -> " + octal(c.modeTo) + "\n";
    if (c.kind == Kind::File && c.size) return strf("- file %s (%d bytes)\n", c.path, *c.size);
    if (c.kind == Kind::File) return c.diff;
    std::string mark = c.action == Action::Create ? "+ " : "- ";
    if (c.kind == Kind::Link) return mark + "link " + c.path + " -> " + c.target + "\n";
    return mark + "directory " + c.path + "\n";
}

int countedFiles(const std::vector<FileChange>& changes) {
    return static_cast<int>(std::count_if(changes.begin(), changes.end(),
                                          [](const FileChange& c) { return c.counted; }));
}

int countedCommands(const std::vector<PlanStep>& steps) {
    return static_cast<int>(
        std::count_if(steps.begin(), steps.end(), [](const PlanStep& s) { return s.command; }));
}

const char* kindName(Kind k) {
    switch (k) {
        case Kind::File:
            return "file";
        case Kind::Directory:
            return "directory";
        case Kind::Link:
            return "link";
    }
    return "";
}

const char* actionName(Action a) {
    switch (a) {
        case Action::Create:
            return "create";
        case Action::Change:
            return "change";
        case Action::Remove:
            return "remove";
        case Action::Mode:
            return "mode";
    }
    return "";
}

}  // namespace

std::vector<FileChange> fileChanges(const FsOverlay& overlay) {
    // With the overlay left installed, the reads in hostState would be answered from it, and its
    // entries would be compared with themselves.
    FsOverlay* installed = setFsOverlay(nullptr);
    Describer d;
    for (const std::string& path : overlay.order())
        if (const FsOverlay::Entry* e = overlay.entry(path)) d.entry(path, *e);
    setFsOverlay(installed);
    // `d.out` is a member, not a local variable, so without the move the vector would be copied.
    return std::move(d.out);
}

FileChanges describeFileChanges(const FsOverlay& overlay) {
    FileChanges f;
    f.changes = fileChanges(overlay);
    f.text = fileChangesText(f.changes);
    f.files = countedFiles(f.changes);
    return f;
}

std::string fileChangesText(const std::vector<FileChange>& changes) {
    std::string out;
    for (const FileChange& c : changes) out += changeLine(c);
    return out;
}

// Errors are appended to either wording: (2, 1, 3) gives "plan: 2 files would change, 1 commands
// would run, 3 errors", and (0, 0, 1) gives "plan: nothing would change, 1 errors".
std::string planSummary(int files, int commands, size_t errors) {
    std::string out =
        files == 0 && commands == 0
            ? std::string("plan: nothing would change")
            : strf("plan: %d files would change, %d commands would run", files, commands);
    if (errors != 0) out += strf(", %d errors", errors);
    return out;
}

// Errors win over changes: (2, 1, 3) gives 1, while (0, 3, 0) gives 2 and (0, 0, 0) gives 0.
int planExitStatus(int files, int commands, size_t errors) {
    if (errors != 0) return 1;
    return files == 0 && commands == 0 ? 0 : 2;
}

std::string planText(const FileChanges& files, const std::vector<PlanStep>& steps,
                     const std::vector<std::string>& errors) {
    std::string out = maskSecrets(files.text);
    // Drain steps and commands stay mixed in the order recorded, but the summary counts the
    // commands alone.
    for (const PlanStep& step : steps) out += step.text + "\n";
    if (!errors.empty()) out += "errors:\n";
    for (const std::string& e : errors) out += "  " + e + "\n";
    return out + planSummary(files.files, countedCommands(steps), errors.size()) + "\n";
}

std::string planJSON(const FileChanges& files, const std::vector<PlanStep>& steps,
                     const std::vector<std::string>& errors) {
    // Keys in the order documented: files, commands, drain steps, errors, counts.
    using json = nlohmann::ordered_json;
    json list = json::array();
    for (const FileChange& c : files.changes) {
        json f = {{"path", c.path}, {"type", kindName(c.kind)}, {"action", actionName(c.action)}};
        if (c.action == Action::Mode)
            f["mode"] = {{"from", octal(c.modeFrom)}, {"to", octal(c.modeTo)}};
        // Size and diff exclude each other, and a mode change has neither, so a reader of the JSON
        // can tell a removal shown without content by its "size".
        if (c.kind == Kind::File && c.size) f["size"] = *c.size;
        if (c.kind == Kind::File && !c.size && c.action != Action::Mode)
            f["diff"] = maskSecrets(c.diff);
        if (c.kind == Kind::Link) f["target"] = c.target;
        list.push_back(std::move(f));
    }
    json commands = json::array();
    json drains = json::array();
    for (const PlanStep& s : steps) {
        if (!s.command) {
            drains.push_back(s.text);
            continue;
        }
        // The inner lists are pairs that start with a string, so the library builds one object
        // from them and appends it to the array.
        commands.push_back({{"line", s.text},
                            {"workDir", s.cmd.workDir},
                            {"program", s.cmd.program},
                            {"args", s.cmd.args}});
    }
    json doc = json::object();
    doc["files"] = std::move(list);
    doc["commands"] = std::move(commands);
    doc["drainSteps"] = std::move(drains);
    doc["errors"] = errors;
    // One count feeds the counts, the summary and the exit status, so the three agree within the
    // document.
    int commandCount = countedCommands(steps);
    doc["counts"] = {{"files", files.files}, {"commands", commandCount}};
    doc["summary"] = planSummary(files.files, commandCount, errors.size());
    doc["exitStatus"] = planExitStatus(files.files, commandCount, errors.size());
    // Host paths and file bytes need not be UTF-8: such a byte becomes U+FFFD.
    return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace kvar
