#pragma once

#include <string>
#include <vector>

#include "support/tree_snapshot.h"

namespace kvar::testing {

// The standard output of `kvar-main --plan`, read back: the file changes (unified diffs and
// the directory and link lines) in the order printed, then the steps, then the errors, then the
// summary line.
struct PlanReport {
    struct Hunk {
        size_t oldStart = 0, oldCount = 0, newStart = 0, newCount = 0;
        // Each line with its mark (' ', '-', '+') and, unless the hunk says "\ No newline at
        // end of file" after it, its newline.
        std::vector<std::string> lines;
    };
    // A file diff (`entry` empty) or one "+ directory", "- directory", "+ link", "- link",
    // "- file" (a removed file shown by its size) or "~ mode" line (`entry` holds it whole).
    struct Change {
        std::string path;
        std::vector<Hunk> hunks;
        std::string entry;
    };
    std::vector<Change> changes;
    std::vector<std::string> commands;    // shell lines, as printed
    std::vector<std::string> drainSteps;  // the lines beginning "drain: "
    std::vector<std::string> errors;      // the lines under "errors:", without their indent
    std::string summary;                  // the last line
    std::string error;                    // why the text could not be read; empty when it could

    // The paths of the files and links the changes name (and of the paths whose mode they
    // change), in order, each once.
    std::vector<std::string> changedPaths() const;
};

PlanReport parsePlanReport(const std::string& text);

// The text report that a plan's JSON document (`kvar-main --plan --json`) stands for: each
// file change as the text shows it, the commands' lines, the drain steps, the summary line
// (the steps in this order: the JSON keeps commands and drain steps apart). `exitStatus` gets
// the document's. Empty with `error` set when the document is not of the documented shape.
std::string textOfPlanJSON(const std::string& json, int& exitStatus, std::string& error);

// Applies the report's changes to `tree` (kind and data; modes and times are left as they
// are): what the host would hold after the pass the report describes. Every context and
// removed line must match what the tree holds. Returns an empty text, else why a change did
// not apply. A diff that leaves a file with no line removes it: that is how the report shows a
// removed file.
std::string applyPlanReport(const PlanReport& report, Tree& tree);

}  // namespace kvar::testing
