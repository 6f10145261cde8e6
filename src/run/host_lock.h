#pragma once

#include <string>

#include "core/error.h"

namespace kvar {

// How a try at a lock file ended.
enum class LockOutcome {
    Locked,    // the file is locked by this process and holds its identifier
    Held,      // a live process holds the lock
    Failed,    // the file could not be opened, created or locked
    Replaced,  // the file was replaced by another process again and again while it was tried
};

struct LockFile {
    LockOutcome outcome = LockOutcome::Failed;
    int fd = -1;           // Locked: the descriptor (closed on exec), the caller's to close
    bool created = false;  // Locked: no file stood at the path before
    std::string previous;  // Locked, not created: what the file held, blanks trimmed
    // Failed: the step that failed ("open" or "flock", empty for a file that is not a regular
    // one) and its errno.
    std::string step;
    int err = 0;
};

// Takes the kernel's lock (flock, not waiting) on the file at `path`, created with mode 0600
// when missing, never through a symbolic link. The lock ends with its process however that
// process ends, so a file left behind stops no one; it is not inherited by programs the process
// starts. A locked file's content is replaced by this process's identifier for whoever looks.
// A holder that gives its lock up by removing the file between our open and our flock is tried
// again a few times.
LockFile takeLockFile(const std::string& path);

// The host-wide lock of a pass: the file holds the process identifier for whoever looks, and the
// lock itself is the kernel's (flock), so it ends with its process however that process ends.
// A file that a live pass holds stops this one (a fatal stop, exit status 1, without the fatal
// stop's report: the metrics stay as the holder's last run wrote them); a file left by a
// dead process (killed, or after a fatal stop) is taken over with a warning that names the old
// identifier. The file is removed when the lock goes normally; a fatal stop leaves it, with its
// identifier, for the next pass to take over.
class HostLock {
  public:
    // Takes the lock at `path` or stops the process.
    explicit HostLock(std::string path);
    ~HostLock();
    HostLock(const HostLock&) = delete;
    HostLock& operator=(const HostLock&) = delete;

  private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace kvar
