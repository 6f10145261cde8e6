#pragma once

#include <string>

#include "core/error.h"
#include "text/pending_record.h"

namespace kvar {

// What a container still has to do for files a run already wrote: a reload (test and reload of
// its proxy) or a recreation (down and up), kept in "<container dir>/.pending" (PendingRecord):
// recorded before a file is written and cleared only after the action succeeded.
class ContainerPending {
  public:
    enum class Action { Reload, Recreate };

    // Reads what an earlier run left in `containerDir` (a resolved path); a record it cannot read
    // asks for a recreation.
    explicit ContainerPending(const std::string& containerDir);

    bool reload() const { return record_.owes(word(Action::Reload)); }
    bool recreate() const { return record_.owes(word(Action::Recreate)); }
    bool foundAtStart() const { return record_.foundAtStart(); }

    Status record(Action action) { return record_.record(word(action)); }
    // The reload, or everything (after a start or a recreation, which load every file), is done.
    void clearReload() { record_.clear(word(Action::Reload)); }
    void clearAll() { record_.clearAll(); }

  private:
    static const char* word(Action a) { return a == Action::Reload ? "reload" : "recreate"; }

    PendingRecord record_;
};

}  // namespace kvar
