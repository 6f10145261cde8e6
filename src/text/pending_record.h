#pragma once

#include <set>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kvar {

// What a proxy still owes for files a pass already wrote (a reload, a recreation), kept in a
// small file beside those files, one action word per line. It is written before a change is
// installed and updated as the actions succeed, so a pass that stops in between (killed, a
// failed command, a fatal stop) leaves the next pass the rest to do instead of files that
// compare unchanged. Paths are used as given: callers resolve host paths first.
class PendingRecord {
  public:
    // Reads what an earlier pass left at `path`. A record that is there but names no action it
    // can read owes `whenUnreadable`, the most any change could need.
    PendingRecord(std::string path, std::string_view whenUnreadable);

    // Whether an earlier pass left anything.
    bool foundAtStart() const { return foundAtStart_; }
    // Whether `action` is owed, found at the start or recorded since.
    bool owes(std::string_view action) const { return owed_.contains(action); }
    bool any() const { return !owed_.empty(); }

    // Records `action` before the change that needs it is installed. The error is
    // "запись отметки о неприменённых изменениях: ...".
    Status record(std::string_view action);
    // `action` (or everything) was done; a record that cannot be updated is only a warning,
    // since it costs the next pass one more action and nothing else.
    void clear(std::string_view action);
    void clearAll();

  private:
    Status save();

    std::string path_;
    std::set<std::string, std::less<>> owed_;
    bool foundAtStart_ = false;
};

}  // namespace kvar
