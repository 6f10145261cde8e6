#pragma once

#include <string>

#include "core/error.h"

namespace kvar {

// What a container still has to do for files a run already wrote: a reload (test and reload of
// its proxy) or a recreation (down and up). It is recorded in "<container dir>/.pending" before a
// file is written and cleared only after the action succeeded, so a run that stops in between
// (killed, a failed command, a container that would not start) leaves the next run something to
// finish instead of files that compare unchanged and a container that runs the old ones.
class ContainerPending {
  public:
    enum class Action { Reload, Recreate };

    // Reads what an earlier run left in `containerDir` (a resolved path).
    explicit ContainerPending(std::string containerDir);

    // What the container has to do, found at the start or recorded since.
    bool reload() const { return reload_; }
    bool recreate() const { return recreate_; }
    // Whether an earlier run left anything.
    bool foundAtStart() const { return foundAtStart_; }

    // Records the action before the file that needs it is written; the error names the file.
    Status record(Action action);
    // The reload, or everything (after a start or a recreation, which load every file), is done.
    void clearReload();
    void clearAll();

  private:
    Status save();

    std::string path_;
    bool reload_ = false;
    bool recreate_ = false;
    bool foundAtStart_ = false;
};

}  // namespace kvar
