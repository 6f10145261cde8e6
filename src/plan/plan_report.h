#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/exec.h"
#include "core/fs_overlay.h"

namespace kvar {

// What a plan prints: the recorded file changes against the host's files as they stand, the
// steps (commands and drain steps) in order, the counts; as text or as one JSON document.

// One change to one host path.
struct FileChange {
    enum class Kind { File, Directory, Link };
    enum class Action { Create, Change, Remove, Mode };
    std::string path;
    Kind kind = Kind::File;
    Action action = Action::Change;
    std::string diff;                 // a file shown with its content: its unified diff, unmasked
    std::optional<int64_t> size;      // a removed file shown by its size only
    std::string target;               // a link's target
    mode_t modeFrom = 0, modeTo = 0;  // Action::Mode: the permission bits before and after
    // Whether it counts among the "files that would change": a directory made or removed does
    // not (its files and links do), a mode set does unless the file's content changes too.
    bool counted = true;
};

// One thing a plan would do besides changing files, in the order the pass would do it.
struct PlanStep {
    bool command = false;  // a command, else a drain step
    std::string text;      // the command as a shell line (commandLine), or the drain step
    Command cmd;           // the command itself
};

// The recorded file changes of `overlay` in the order the plan first touched each path: a
// diff for each file created, changed or removed (a removed file the program removes by name
// and of at most 1 MiB), a size for every other removed file (those inside a removed
// directory, larger ones, anything not a regular file), which is never read; links,
// directories and modes. The host is read with no overlay in the way.
std::vector<FileChange> fileChanges(const FsOverlay& overlay);

// The recorded file changes as the text report shows them, and how many count.
struct FileChanges {
    std::string text;
    int files = 0;
    std::vector<FileChange> changes;
};
FileChanges describeFileChanges(const FsOverlay& overlay);

// The text of the changes (secrets not yet masked): each diff, and one line for each other
// change ("- file PATH (N bytes)", "+ link PATH -> TARGET", "- directory PATH",
// "~ mode PATH 0755 -> 0777").
std::string fileChangesText(const std::vector<FileChange>& changes);

// The summary line of a plan: "plan: N files would change, M commands would run" or
// "plan: nothing would change", followed by ", K errors" when clients or resources would fail.
std::string planSummary(int files, int commands, size_t errors = 0);

// The status a plan exits with: 1 when a client or a resource would fail (`errors`), else 0
// when nothing would change and 2 when something would.
int planExitStatus(int files, int commands, size_t errors);

// The whole report as text, secrets masked: the changes, the steps, the errors (under
// "errors:", when there are any), the summary line. `errors` are the failure lines of the run
// without their leading blanks.
std::string planText(const FileChanges& files, const std::vector<PlanStep>& steps,
                     const std::vector<std::string>& errors);

// The whole report as one JSON document, secrets masked in every diff; "errors" lists the
// failure lines (an empty list when there are none).
std::string planJSON(const FileChanges& files, const std::vector<PlanStep>& steps,
                     const std::vector<std::string>& errors);

}  // namespace kvar
